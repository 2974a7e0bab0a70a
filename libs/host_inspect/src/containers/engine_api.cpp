#include "containers/engine_api.hpp"

#include "containers/engine_endpoint.hpp"
#include "containers/engine_records.hpp"
#include "host_inspect/text.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace host_inspect {

namespace {

// A body read whole is at most this long (a log of a few hundred MiB would
// otherwise be held in memory twice).
constexpr std::size_t k_longest_body = std::size_t{256} * 1024 * 1024;

std::optional<std::pair<unsigned, unsigned>> major_minor(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  const auto major = parse_unsigned<std::uint32_t>(text.substr(0, dot));
  const auto minor = parse_unsigned<std::uint32_t>(text.substr(dot + 1));
  if (!major || !minor) {
    return std::nullopt;
  }
  return std::pair<unsigned, unsigned>(*major, *minor);
}

EngineError broken(std::string message) {
  return EngineError{EngineFault::broken, std::move(message)};
}

// One request on a connection of its own. The body of a successful reply
// (2xx) goes to `on_body` as it arrives; that of any other is kept, a little
// of it, in the reply's body for the complaint.
EngineResult<EngineReply> exchange(const std::string& path, std::string_view method,
                                   const std::string& target, const EngineDeadline& deadline,
                                   const std::function<Result<void>(std::string_view)>& on_body) {
  auto connection = connect_engine(path, deadline);
  if (!connection) {
    return tl::unexpected(connection.error());
  }
  if (auto sent = write_engine(**connection, engine_request_text(method, target), deadline);
      !sent) {
    return tl::unexpected(sent.error());
  }
  EngineReply reply;
  std::optional<Error> sink_failure;
  const EngineReplyReader* seen = nullptr;
  EngineReplyReader reader([&](std::string_view body) {
    if (!is_success(seen->head())) {
      if (reply.body.size() < 64 * 1024) {
        reply.body.append(body);
      }
    } else if (!sink_failure) {
      if (auto taken = on_body(body); !taken) {
        sink_failure = taken.error();
      }
    }
  });
  seen = &reader;
  std::array<char, 64 * 1024> buffer{};
  while (!reader.done()) {
    const auto got = read_engine(**connection, buffer, deadline);
    if (!got) {
      return tl::unexpected(got.error());
    }
    if (*got == 0) {
      if (auto ended = reader.finish(); !ended) {
        return tl::unexpected(broken(ended.error().message));
      }
      break;
    }
    if (auto fed = reader.feed(std::string_view(buffer.data(), *got)); !fed) {
      return tl::unexpected(broken(fed.error().message));
    }
    if (sink_failure) {
      return tl::unexpected(broken(sink_failure->message));
    }
  }
  reply.head = reader.head();
  return reply;
}

}  // namespace

std::string api_version_prefix(std::string_view offered) {
  const auto version = major_minor(trim_whitespace(offered));
  const auto newest = major_minor(k_newest_api_version);
  if (!version) {
    return {};
  }
  const auto chosen = *version < *newest ? *version : *newest;
  return fmt::format("/v{}.{}", chosen.first, chosen.second);
}

EngineResult<EngineSession> open_engine(const EngineDeadline& deadline) {
  const auto endpoints = engine_endpoints(current_endpoint_environment());
  for (const auto& path : endpoints) {
    auto answered = exchange(path, "GET", "/_ping", deadline,
                             [](std::string_view) -> Result<void> { return {}; });
    if (!answered) {
      if (answered.error().fault == EngineFault::unreachable) {
        continue;
      }
      return tl::unexpected(answered.error());
    }
    if (answered->head.status != 200) {
      return tl::unexpected(broken(engine_complaint(answered->body)));
    }
    const auto version = answered->head.header("api-version");
    return EngineSession{path, version ? api_version_prefix(*version) : std::string()};
  }
  return tl::unexpected(EngineError{EngineFault::unreachable, "no engine socket answers"});
}

EngineResult<EngineReply> engine_call(const EngineSession& session, std::string_view method,
                                      std::string_view target, const EngineDeadline& deadline) {
  std::string body;
  auto reply = exchange(session.path, method, session.version_prefix + std::string(target),
                        deadline, [&](std::string_view piece) -> Result<void> {
                          if (body.size() + piece.size() > k_longest_body) {
                            return fail(too_large_message("docker"));
                          }
                          body.append(piece);
                          return {};
                        });
  if (reply && is_success(reply->head)) {
    reply->body = std::move(body);
  }
  return reply;
}

EngineResult<EngineReply> engine_stream(
    const EngineSession& session, std::string_view method, std::string_view target,
    const EngineDeadline& deadline, const std::function<Result<void>(std::string_view)>& on_body) {
  return exchange(session.path, method, session.version_prefix + std::string(target), deadline,
                  on_body);
}

}  // namespace host_inspect
