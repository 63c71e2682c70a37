// What the demo answers about a demo user's workspace and meetings beyond what the user sent: the permissions of
// an owner of a paid workspace, the plan with its usage, the workspace's people (the user alone), the note the
// stand-in writes from a transcript, and the byte range of a stored track.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brunq::standin {

// The `capabilities` of GET "/state": every permission of the service's vocabulary, granted.
nlohmann::json demo_capabilities();

// The `subscription` of GET "/state": a paid plan whose usage this month counts the `recorded_seconds` of the
// user's meetings.
nlohmann::json demo_subscription(std::int64_t recorded_seconds);

// (path under "/v1", whole answer body) for GET of the workspace, billing and people pages: the demo workspace
// with `email` (its owner, the user signed in) as its one member, and nothing bought, invited or exported.
std::vector<std::pair<std::string, nlohmann::json>> demo_workspace_reads(const std::string& user_id,
                                                                         const std::string& email);

// The note the stand-in writes for a meeting from its transcript (the speakers and segments the client sent):
// it writes no summary, it says who spoke and for how long, and quotes the first and the last line.
nlohmann::json demo_note(const nlohmann::json& speakers, const nlohmann::json& segments, const std::string& written_at,
                         std::string_view locale = {});

// The bytes [first, last] a "Range" header asks of a body of `size` bytes ("bytes=a-b", "bytes=a-", "bytes=-n");
// none when the header asks for no satisfiable single range.
std::optional<std::pair<std::size_t, std::size_t>> byte_range(std::string_view header, std::size_t size);

}  // namespace brunq::standin
