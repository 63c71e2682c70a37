// The demo's folders: each user's own, made, renamed, archived and deleted through the folder routes, with the
// user's meetings filed in them. A demo user owns every folder they see: no one else shares them, so there is
// nothing to browse, join or leave.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brunq::standin {

class DemoFolders {
 public:
  // What a route needs to know of the one asking: the user, their display name, their meetings as summaries
  // keyed by id (each with `title`, `untitled`, `kind`, `started_at`), the address invitation links start with, and
  // the language of the texts.
  struct Asker {
    std::string user;
    std::string name;
    std::map<std::string, nlohmann::json> meetings;
    std::string origin;
    std::string locale;  // the language the texts are asked in ("X-Brunq-Locale")
  };

  // (status, whole answer body) for a request under "/v1/folders" (`path` from "/folders" on, `query` after "?"):
  // the list ("include_archived", "scope"), creation, one folder, its change and deletion, filing one meeting or
  // several and taking them out, following a series, the invitation link (made, made anew, stopped), and the
  // filing rows of a meeting. None for a route not served here.
  std::optional<std::pair<unsigned, nlohmann::json>> answer(std::string_view method, std::string_view path,
                                                            std::string_view query, const nlohmann::json& body,
                                                            const Asker& asker, const std::string& now);

  // The ids of the folders a meeting is filed in, oldest folder first.
  nlohmann::json folder_ids(const std::string& meeting) const;
  // Takes a deleted meeting out of every folder.
  void forget_meeting(const std::string& meeting);

  // The folders as kept in the demo state, and back; entries that are not objects with an id are left out.
  nlohmann::json to_json() const;
  void load(const nlohmann::json& kept);

 private:
  struct Folder {
    std::string id;
    std::string user;
    std::string name;
    nlohmann::json description;  // text or null
    std::string visibility = "private";
    std::string general_role = "viewer";
    std::optional<std::string> archived_at;
    std::vector<std::string> meetings;
    std::vector<std::string> calendar_uids;
    nlohmann::json link;  // the invitation link, or null
    std::string created_at;
  };

  Folder* find(const std::string& id, const std::string& user);
  nlohmann::json summary(const Folder& f, const Asker& asker) const;
  nlohmann::json detail(const Folder& f, const Asker& asker) const;

  std::vector<Folder> folders_;  // in creation order
};

}  // namespace brunq::standin
