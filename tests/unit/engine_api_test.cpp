// The engine API's pieces that need no engine: where the socket is, the
// HTTP reply reader, the log stream's frames, the listing and the resource
// figures read from replies recorded from podman's API service
// (tests/fixtures/containers/engine, recorded by
// tests/containers/capture-replies.sh).
#include "containers/engine_api.hpp"

#include "containers/engine_endpoint.hpp"
#include "containers/engine_http.hpp"
#include "containers/engine_records.hpp"
#include "containers/log_stream.hpp"
#include "files.hpp"
#include "host_inspect/containers.hpp"
#include "record_printers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace host_inspect {
namespace {

// A recorded reply without its '#' header lines.
std::string recorded(const std::string& name) {
  return test_support::read_fixture_body("containers/engine/" + name);
}

// done is kept apart from success: it tells whether the reply's own framing had ended it before
// the connection's end was reported.
struct ReadReply {
  EngineReplyHead head;
  std::string body;
  bool done = false;
};

// Reads `bytes` fed in pieces of `piece` bytes, then the end of the connection.
Result<ReadReply> read_reply(std::string_view bytes, std::size_t piece) {
  ReadReply reply;
  // The callback writes into reply by reference, so reply is declared before the reader and
  // outlives it. The bytes are copied at once, which leaves no view into the input behind.
  EngineReplyReader reader([&](std::string_view body) { reply.body.append(body); });
  // piece must be above zero or the loop would not advance. substr shortens the last piece by
  // itself: 10 bytes in pieces of 4 are fed as 4, 4 and 2.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    TRY(reader.feed(bytes.substr(at, piece)));
  }
  // Read before finish, because afterwards a body that ends only with the connection could no
  // longer be told from one that its framing ended.
  reply.done = reader.done();
  TRY(reader.finish());
  reply.head = reader.head();
  return reply;
}

TEST(EngineEndpoint, FollowsDockerHostContextsAndTheWellKnownSockets) {
  // Builds a file reader that knows two config paths and reports each other path as absent. The
  // text is captured by value, since the parameter is gone once the inner function has been
  // returned.
  const auto config = [](std::string text) {
    return [text](const std::string& path) -> std::optional<std::string> {
      if (path == "/home/u/.docker/config.json" || path == "/cfg/config.json") {
        return text;
      }
      return std::nullopt;
    };
  };
  // The order is part of the expectation, as vectors compare element by element. The two middle
  // paths come from the runtime folder, so without an absolute XDG_RUNTIME_DIR just the first and
  // the last remain.
  const std::vector<std::string> well_known{"/var/run/docker.sock", "/run/user/1000/docker.sock",
                                            "/run/user/1000/podman/podman.sock",
                                            "/run/podman/podman.sock"};
  struct Case {
    const char* what;
    EndpointEnvironment environment;
    std::vector<std::string> expected;
  };
  // An empty expected list means that no endpoint is offered. A tcp or ssh host, or a context
  // other than default, gives that instead of falling back to the local sockets, which could
  // belong to a different engine. An empty DOCKER_HOST and an unreadable config count as not set
  // and do fall back. On Windows the npipe address has its slashes turned into backslashes, and a
  // unix address is refused, just as npipe is on POSIX.
  const std::vector<Case> cases{
      {"nothing set", {.home = "/home/u", .xdg_runtime_dir = "/run/user/1000"}, well_known},
      {"no runtime folder", {}, {"/var/run/docker.sock", "/run/podman/podman.sock"}},
      {"a relative runtime folder",
       {.xdg_runtime_dir = "run"},
       {"/var/run/docker.sock", "/run/podman/podman.sock"}},
      {"DOCKER_HOST unix", {.docker_host = "unix:///tmp/e.sock"}, {"/tmp/e.sock"}},
      {"DOCKER_HOST tcp", {.docker_host = "tcp://10.0.0.2:2375"}, {}},
      {"DOCKER_HOST ssh", {.docker_host = "ssh://me@host"}, {}},
      {"DOCKER_HOST npipe on POSIX", {.docker_host = "npipe:////./pipe/docker_engine"}, {}},
      {"DOCKER_HOST unix with nothing after", {.docker_host = "unix://"}, {}},
      {"DOCKER_HOST empty", {.docker_host = "", .xdg_runtime_dir = "/run/user/1000"}, well_known},
      {"DOCKER_CONTEXT remote", {.docker_context = "prod"}, {}},
      {"DOCKER_CONTEXT default",
       {.docker_context = "default", .xdg_runtime_dir = "/run/user/1000"},
       well_known},
      {"DOCKER_HOST wins over the context",
       {.docker_host = "unix:///e.sock", .docker_context = "prod"},
       {"/e.sock"}},
      {"config names a context",
       {.home = "/home/u", .read_file = config(R"({"currentContext":"colima"})")},
       {}},
      {"config names the default",
       {.home = "/home/u",
        .xdg_runtime_dir = "/run/user/1000",
        .read_file = config(R"({"currentContext":"default"})")},
       well_known},
      {"config that is not JSON",
       {.home = "/home/u", .xdg_runtime_dir = "/run/user/1000", .read_file = config("{")},
       well_known},
      {"DOCKER_CONFIG's folder is read",
       {.docker_config = "/cfg",
        .home = "/nowhere",
        .read_file = config(R"({"currentContext":"x"})")},
       {}},
      {"Windows", {.windows = true}, {R"(\\.\pipe\docker_engine)"}},
      {"Windows DOCKER_HOST npipe",
       {.docker_host = "npipe:////./pipe/podman-machine-default", .windows = true},
       {R"(\\.\pipe\podman-machine-default)"}},
      {"Windows DOCKER_HOST unix", {.docker_host = "unix:///tmp/e.sock", .windows = true}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_endpoints(c.environment), c.expected) << c.what;
  }
}

// The parts of a version are compared as whole numbers: 1.9 is older than 1.41 because 9 is below
// 41, though as a decimal it would be larger. A newer engine, 1.45 or 2.0, is asked for 1.41. Text
// that is no version gives an empty prefix, which leaves the request path unversioned.
TEST(EngineApiVersion, TakesTheOlderOfTheEnginesAndOurs) {
  EXPECT_EQ(api_version_prefix("1.41"), "/v1.41");
  EXPECT_EQ(api_version_prefix("1.45"), "/v1.41");
  EXPECT_EQ(api_version_prefix("1.40"), "/v1.40");
  EXPECT_EQ(api_version_prefix("1.9"), "/v1.9");
  EXPECT_EQ(api_version_prefix("2.0"), "/v1.41");
  EXPECT_EQ(api_version_prefix(""), "");
  EXPECT_EQ(api_version_prefix("latest"), "");
}

TEST(EngineHttp, RequestsKeepAReferenceOneSegment) {
  EXPECT_EQ(percent_encoded("vc-web_1.x~"), "vc-web_1.x~");
  // Slash, question mark and hash are escaped, so a name given by the user can neither climb to
  // another path nor add a query. The dots may stay, because without a plain slash they are no
  // path step.
  EXPECT_EQ(percent_encoded("../images?all=1#x y/"), "..%2Fimages%3Fall%3D1%23x%20y%2F");
  EXPECT_EQ(engine_request_text("GET", "/_ping"),
            "GET /_ping HTTP/1.1\r\nHost: docker\r\nUser-Agent: velarion-container\r\n"
            "Connection: close\r\n\r\n");
  // A POST without a body states a length of zero, so the server does not wait for one.
  EXPECT_TRUE(engine_request_text("POST", "/x").ends_with("Content-Length: 0\r\n\r\n"));
}

TEST(EngineHttp, ReadsRecordedRepliesInPiecesOfAnySize) {
  for (const char* name : {"ping.http", "containers.http", "logs_talker.http", "stats_busy.http"}) {
    const std::string bytes = recorded(name);
    // The reply fed in one piece is the yardstick for the reads in smaller pieces below. A failure
    // here stops the test, as there would be nothing to compare with.
    const auto whole = read_reply(bytes, bytes.size());
    ASSERT_TRUE(whole) << name << ": " << whole.error().message;
    EXPECT_EQ(whole->head.status, 200) << name;
    EXPECT_FALSE(whole->body.empty()) << name;
    // Pieces of one byte put a cut at each possible place: inside the status line, a header name,
    // a line end and a chunk size. The reader must therefore keep unfinished text between calls to
    // feed.
    for (const std::size_t piece : {1U, 3U, 8U, 4096U}) {
      const auto pieces = read_reply(bytes, piece);
      ASSERT_TRUE(pieces) << name << " in pieces of " << piece;
      EXPECT_EQ(pieces->body, whole->body) << name << " in pieces of " << piece;
    }
  }
  const auto ping = read_reply(recorded("ping.http"), 5);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "OK");
  EXPECT_TRUE(ping->head.header("api-version").has_value());
}

TEST(EngineHttp, FramingThatIsBrokenOrCutShortFails) {
  // Each row breaks one rule. A length of 10 with 3 bytes sent, or a chunk of 5 with 2 sent, shows
  // only when the connection ends. In the overrunning chunk the size is 2, so the c of abc stands
  // where the line end has to be.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"no status", "HTTP/1.1 OK\r\n\r\n"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"},
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n"},
      {"chunk overruns",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n"},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-"},
  };
  for (const auto& [what, bytes] : cases) {
    // Either feed or finish may be the one that refuses; read_reply hands back both as a failed
    // result.
    EXPECT_FALSE(read_reply(bytes, bytes.size())) << what;
  }
  // Chunks with extensions and a trailer, a body up to the end, and no body at all.
  const auto chunked = read_reply(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n1\r\nd\r\n0\r\n"
      "Trailer: 1\r\n\r\nafter",
      2);
  // The chunks of 3 and 1 bytes join to abcd. The extension after the semicolon, the trailer and
  // the bytes that follow the end of the reply must not reach the body.
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "abcd");
  // The zero chunk and its trailer end the reply, so it is done before the connection closes.
  EXPECT_TRUE(chunked->done);
  // With neither a length nor chunks, the body runs to the end of the connection, and finish must
  // accept that end as complete.
  const auto until_close = read_reply("HTTP/1.0 200 OK\r\n\r\nto the end", 4);
  ASSERT_TRUE(until_close);
  EXPECT_EQ(until_close->body, "to the end");
  // A 204 has no body whatever its headers say. If the length of 9 were believed, finish would
  // find nine bytes missing and fail.
  const auto no_content = read_reply("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 1);
  ASSERT_TRUE(no_content);
  EXPECT_EQ(no_content->head.status, 204);
  EXPECT_EQ(no_content->body, "");
}

// The two streams of a log body, read in pieces of `piece` bytes.
std::map<LogStream, std::string> log_streams(std::string_view body, bool multiplexed,
                                             std::size_t piece) {
  std::map<LogStream, std::string> streams;
  LogStreamReader reader(multiplexed, [&](LogStream stream, std::string_view bytes) {
    // Indexing creates the stream's entry even when the bytes are empty. The check of an empty
    // frame further down expects a map without standard output, so it also proves that the reader
    // makes no callback for a frame without content.
    streams[stream].append(bytes);
  });
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // These checks do not stop the helper, so a refused piece is reported and the streams gathered
    // so far are still returned for comparison.
    EXPECT_TRUE(reader.feed(body.substr(at, piece)));
  }
  EXPECT_TRUE(reader.finish());
  return streams;
}

TEST(LogStream, SplitsTheRecordedFramesIntoTheirStreams) {
  const auto reply = read_reply(recorded("logs_talker.http"), 4096);
  ASSERT_TRUE(reply);
  // A frame begins with a header of 8 bytes. Pieces of 7, 8 and 9 cut just before, at and just
  // after its end, and 1 cuts everywhere, so both a split header and split content are covered.
  for (const std::size_t piece : {1U, 7U, 8U, 9U, 4096U}) {
    const auto streams = log_streams(reply->body, true, piece);
    // Text of one stream that was spread over several frames is joined in order. at throws if a
    // stream never appeared, which fails the test instead of comparing with an empty text.
    EXPECT_EQ(streams.at(LogStream::standard_output), "out 1\nout 2\n") << piece;
    EXPECT_EQ(streams.at(LogStream::standard_error), "err 1\nerr 2\n") << piece;
  }
  const auto tty = read_reply(recorded("logs_tty.http"), 4096);
  ASSERT_TRUE(tty);
  // Without multiplexing there are no headers to remove: all bytes go to standard output, and the
  // terminal's carriage returns are kept.
  EXPECT_EQ(log_streams(tty->body, false, 3),
            (std::map<LogStream, std::string>{{LogStream::standard_output, "tty 1\r\ntty 2\r\n"}}));
}

TEST(LogStream, RefusesFramesOfNoOutputStreamAndAHeaderCutShort) {
  // The length is given because the text begins with a zero byte, where a plain C string would
  // end. The header's first byte names the stream, here 0 for standard input, and its last four
  // give the content's size, here 1 for the x.
  std::string stdin_frame("\0\0\0\0\0\0\0\1x", 9);
  LogStreamReader reader(true, [](LogStream, std::string_view) {});
  EXPECT_FALSE(reader.feed(stdin_frame));
  // A TTY's raw text read as frames is refused rather than shown as garbage.
  LogStreamReader raw(true, [](LogStream, std::string_view) {});
  // The first letter, t, stands where the stream number belongs. Its value is 116, which is no
  // output stream, so the text is refused.
  EXPECT_FALSE(raw.feed("tty 1\r\ntty 2\r\n"));
  LogStreamReader cut(true, [](LogStream, std::string_view) {});
  // Three bytes are a valid start of a header, so feed has to accept them and wait. Only finish
  // can know that the other five will not come.
  EXPECT_TRUE(cut.feed(std::string_view("\2\0\0", 3)));
  EXPECT_FALSE(cut.finish());
  // An empty frame is allowed.
  EXPECT_EQ(log_streams(std::string("\1\0\0\0\0\0\0\0\2\0\0\0\0\0\0\1e", 17), true, 1),
            (std::map<LogStream, std::string>{{LogStream::standard_error, "e"}}));
}

TEST(EngineListing, ReadsTheRecordedListingAsTheClientPrintsIt) {
  const auto reply = read_reply(recorded("containers.http"), 4096);
  ASSERT_TRUE(reply);
  const auto containers = containers_from_listing(reply->body);
  ASSERT_TRUE(containers) << containers.error().message;
  const auto listing = nlohmann::json::parse(reply->body);
  // The count is taken from the same reply parsed separately, so a container dropped on the way is
  // noticed without a number written down here.
  ASSERT_EQ(containers->size(), listing.size());
  // Looked up by name, so that the test does not depend on the order in which the engine listed
  // the containers.
  std::map<std::string, ContainerSummary> by_name;
  for (const auto& container : *containers) {
    by_name[container.name] = container;
  }
  // Checked first because indexing a map with an absent name would add an empty record, and the
  // checks after it would then fail with misleading texts.
  ASSERT_TRUE(by_name.contains("vc-rec-talker"));
  const ContainerSummary& talker = by_name["vc-rec-talker"];
  EXPECT_EQ(talker.id.size(), 12U);
  EXPECT_EQ(talker.image, "localhost/vc-test:1");
  EXPECT_TRUE(talker.status.starts_with("Up ")) << talker.status;
  EXPECT_EQ(talker.ports, "127.0.0.1:18931->8080/tcp");
  EXPECT_EQ(by_name.at("vc-rec-busy").ports, "");
  // The listing must be a JSON array; an object is valid JSON but still an error.
  EXPECT_FALSE(containers_from_listing("{}"));
}

TEST(EngineListing, WritesPortsAndNamesAsTheClientDoes) {
  const auto column = [](const char* ports) { return ports_column(nlohmann::json::parse(ports)); };
  EXPECT_EQ(column("[]"), "");
  // The same port on IPv4 and on IPv6 stays as two entries, and the IPv6 address gets brackets so
  // that its colons cannot be taken for the port's.
  EXPECT_EQ(column(R"([{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
                       {"IP":"::","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}])"),
            "0.0.0.0:8080->80/tcp, [::]:8080->80/tcp");
  // Given as 8002, 8000, 8001, the ports must be put in order before neighbours can join into one
  // range.
  EXPECT_EQ(column(R"([{"IP":"0.0.0.0","PrivatePort":8002,"PublicPort":8002,"Type":"tcp"},
                       {"IP":"0.0.0.0","PrivatePort":8000,"PublicPort":8000,"Type":"tcp"},
                       {"IP":"0.0.0.0","PrivatePort":8001,"PublicPort":8001,"Type":"tcp"}])"),
            "0.0.0.0:8000-8002->8000-8002/tcp");
  // Ports without a host side also join, but only with direct neighbours of the same protocol:
  // 9000 and 9001 do, while 9005 leaves a gap and stands alone. The finished range comes ahead of
  // 53/udp, so the result is not simply sorted by number.
  EXPECT_EQ(column(R"([{"PrivatePort":9000,"Type":"tcp"},{"PrivatePort":53,"Type":"udp"},
                       {"PrivatePort":9001,"Type":"tcp"},{"PrivatePort":9005,"Type":"tcp"}])"),
            "9000-9001/tcp, 53/udp, 9005/tcp");
  EXPECT_EQ(column(R"([{"IP":"10.0.0.2","PrivatePort":5432,"PublicPort":5432,"Type":"tcp"},
                       {"IP":"9.0.0.1","PrivatePort":5432,"PublicPort":5432,"Type":"tcp"}])"),
            "9.0.0.1:5432->5432/tcp, 10.0.0.2:5432->5432/tcp");

  // The first record's name /other/alias has a second slash, so /db is taken instead. The second
  // record has no Ports at all and names its image by the image's own ID. The third has an ID
  // shorter than 12 characters, no name and no image.
  const auto listed = containers_from_listing(R"([
    {"Id":"0123456789abcdef0123","Names":["/other/alias","/db"],"Image":"docker.io/library/postgres:16@sha256:ab",
     "ImageID":"sha256:ffff","Status":"Up 2 hours","Ports":[]},
    {"Id":"sha256:aaaaaaaaaaaaaaaa","Names":["/x"],"Image":"sha256:9999999999999999","ImageID":"sha256:9999999999999999",
     "Status":"Up 1 second"},
    {"Id":"b","Names":[],"Image":"","Status":"Up"}])");
  ASSERT_TRUE(listed);
  // IDs lose their sha256 prefix and are cut to 12 characters, while the short b stays as it is.
  // The image loses its default registry, its library folder and its digest. An image that is only
  // an ID is shortened in the same way as a container's.
  EXPECT_EQ(*listed, (std::vector<ContainerSummary>{
                         {"0123456789ab", "postgres:16", "db", "Up 2 hours", ""},
                         {"aaaaaaaaaaaa", "999999999999", "x", "Up 1 second", ""},
                         {"b", "<no image>", "", "Up", ""},
                     }));
}

TEST(EngineComplaint, IsTheEnginesMessageAsTheClientPrintsIt) {
  const auto reply = read_reply(recorded("inspect_unknown.http"), 4096);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->head.status, 404);
  // The expected words are taken from the recorded reply itself, so recording it anew does not
  // break the test.
  const std::string message = nlohmann::json::parse(reply->body).at("message");
  EXPECT_EQ(engine_complaint(reply->body), "Error response from daemon: " + message);
  // A body that is not JSON is shown as it is, without its line end.
  EXPECT_EQ(engine_complaint("plain words\n"), "Error response from daemon: plain words");
}

TEST(ContainerUsageFigures, AreComputedAsDockerStatsComputesThem) {
  const auto busy = read_reply(recorded("stats_busy.http"), 4096);
  const auto idle = read_reply(recorded("stats_idle.http"), 4096);
  ASSERT_TRUE(busy && idle);
  const auto busy_reading = usage_from_stats(busy->body);
  const auto idle_reading = usage_from_stats(idle->body);
  ASSERT_TRUE(busy_reading && idle_reading);
  // Podman takes no previous sample: the CPU % waits for a second reading.
  EXPECT_FALSE(busy_reading->usage.cpu_known);
  EXPECT_GT(busy_reading->usage.cpu_seconds, idle_reading->usage.cpu_seconds);
  EXPECT_GT(busy_reading->cpu_total, 0.0);
  // The system's total covers the time of all CPUs, so it must exceed what one container used.
  EXPECT_GT(busy_reading->system_total, busy_reading->cpu_total);
  EXPECT_EQ(busy_reading->online_cpus, 15.0);
  EXPECT_GT(busy_reading->usage.memory_bytes, 0U);
  EXPECT_GT(busy_reading->usage.memory_limit_bytes, busy_reading->usage.memory_bytes);
  EXPECT_EQ(busy_reading->usage.name, "vc-rec-busy");
  // One busy CPU of 15 over a second of the system's 15 CPUs: 100 %.
  EXPECT_DOUBLE_EQ(cpu_percent_between(1e9, 100e9, 2e9, 115e9, 15), 100.0);
  // The arguments are the earlier container and system totals, the later ones, and the CPU count.
  // In the check above this gives 1e9 / 15e9 * 15 * 100 = 100; here the container's total did not
  // move, so the result is 0.
  EXPECT_DOUBLE_EQ(cpu_percent_between(1e9, 100e9, 1e9, 115e9, 15), 0.0);

  // cgroup v1: total_inactive_file; v2: inactive_file; never below zero.
  const auto usage = [](const char* json) { return usage_from_stats(json)->usage; };
  // There is no online_cpus, so the two entries of percpu_usage give the CPU count. Both cache
  // figures are present and total_inactive_file wins: 1000 - 200 = 800, where the other would
  // leave 100. The memory share is then 800 / 4000 = 20 %.
  const auto v1 = usage(R"({"cpu_stats":{"cpu_usage":{"total_usage":3000,"percpu_usage":[1,1]},
                                          "system_cpu_usage":20000},
                            "precpu_stats":{"cpu_usage":{"total_usage":1000},"system_cpu_usage":10000},
                            "memory_stats":{"usage":1000,"limit":4000,
                                            "stats":{"total_inactive_file":200,"inactive_file":900}}})");
  EXPECT_TRUE(v1.cpu_known);
  EXPECT_DOUBLE_EQ(v1.cpu_percent, 40.0);  // 2000 / 10000 * 2 CPUs * 100
  EXPECT_EQ(v1.memory_bytes, 800U);
  EXPECT_EQ(v1.memory_limit_bytes, 4000U);
  EXPECT_DOUBLE_EQ(v1.memory_percent, 20.0);
  // The CPU total is in nanoseconds, so 5 becomes 5e-9 seconds. Memory is 1000 - 300 = 700. With a
  // limit of 0 the share is set to 0 instead of dividing by it.
  const auto v2 =
      usage(R"({"cpu_stats":{"cpu_usage":{"total_usage":5},"system_cpu_usage":5,"online_cpus":4},
                            "memory_stats":{"usage":1000,"limit":0,"stats":{"inactive_file":300}}})");
  EXPECT_FALSE(v2.cpu_known);  // no previous sample
  EXPECT_DOUBLE_EQ(v2.cpu_seconds, 5e-9);
  EXPECT_EQ(v2.memory_bytes, 700U);
  EXPECT_DOUBLE_EQ(v2.memory_percent, 0.0);  // no limit known
  // Both cache figures exceed the usage of 100. Nothing is subtracted then, since an unsigned
  // difference would wrap to a huge number, and the usage stays at 100 instead of dropping to 0.
  const auto cache_above_usage = usage(
      R"({"memory_stats":{"usage":100,"stats":{"total_inactive_file":500,"inactive_file":600}}})");
  EXPECT_EQ(cache_above_usage.memory_bytes, 100U);
  EXPECT_FALSE(usage_from_stats("[]"));
}

TEST(LogSince, TakesSecondsTimesAndDurations) {
  const double now = 1798800000;  // 2027-01-01T00:00:00Z
  // Plain numbers and dated times do not depend on now; durations are counted back from it. An
  // offset is taken off to reach UTC: 01:30 at +01:30 and 23:00 of the day before at -01:00 are
  // both midnight. The parts of a duration add up, so 1h30m is 3600 + 1800 = 5400 seconds, the
  // same as 1.5h.
  const std::vector<std::pair<const char*, double>> cases{
      {"1767225600", 1767225600},
      {"1767225600.25", 1767225600.25},
      {"2027-01-01T00:00:00Z", 1798761600},
      {"2027-01-01T01:30:00+01:30", 1798761600},
      {"2026-12-31T23:00:00.5-01:00", 1798761600.5},
      {"10m", now - 600},
      {"1h30m", now - 5400},
      {"1.5h", now - 5400},
      {"250ms", now - 0.25},
  };
  for (const auto& [text, expected] : cases) {
    const auto since = parse_log_since(text, now);
    ASSERT_TRUE(since) << text << ": " << since.error().message;
    EXPECT_DOUBLE_EQ(*since, expected) << text;
  }
  // A dated time needs both the T and a zone, as without a zone its moment would be unclear. A
  // duration needs a number before a known unit, so h and 10x fail. Month 13, a minus sign and a
  // second decimal point are refused too.
  for (const char* bad : {"", "yesterday", "-5", "10x", "2027-13-01T00:00:00Z",
                          "2027-01-01T00:00:00", "2027-01-01 00:00:00Z", "1..5", "h"}) {
    EXPECT_FALSE(parse_log_since(bad, now)) << bad;
  }
  // The message repeats the user's own text and lists the three accepted forms.
  EXPECT_EQ(parse_log_since("soon", now).error().message,
            "Invalid since 'soon': give seconds since 1970, a time such as 2027-01-01T10:00:00Z, "
            "or a duration such as 10m or 1h30m");
}

}  // namespace
}  // namespace host_inspect
