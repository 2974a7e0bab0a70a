-- wrk: the paths of SOAK_PATHS (by default GET /, /api/ports and
-- /api/snapshot) in turn on every connection.
local paths = {}
for path in string.gmatch(os.getenv("SOAK_PATHS") or "/ /api/ports /api/snapshot", "%S+") do
  paths[#paths + 1] = path
end
local next_path = 0

request = function()
  next_path = next_path % #paths + 1
  return wrk.format("GET", paths[next_path])
end
