/*
 * Checks how the saved-accounts record is read from JSON, written back and changed in place, and
 * the locks that guard it. Strict parsing answers nothing for text it cannot use, loading turns
 * that into an empty record without touching the file, and updating runs load, change and save as
 * one step. The tests give each case its own temporary folder or pure text, so they share no state
 * except the process-wide locks. Byte-exact comparisons fix key order and explicit nulls, which a
 * change to the writer must keep.
 */
#include "api/accounts_file.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/temp_dir.h"

namespace brunq::api {
namespace {

using json = nlohmann::json;

// The fields are user id, email, first name, last name and organization id. Here the last name is
// absent, while `kBob` has an email that is present but empty; the reader has to keep those two
// states apart.
const Parked kAnn{"u1", "ann@example.com", "Ann", std::nullopt, "org1"};
const Parked kBob{"u2", "", std::nullopt, std::nullopt, std::nullopt};

// Absent keys and explicit nulls give the same record. An empty "adding" object is different from
// none: it reads as an `Adding` with both fields unset, meaning that an add is under way.
TEST(AccountsFile, ReadsValidFiles) {
  struct Case {
    const char* text;
    SavedAccounts want;
  } cases[] = {
      {"{}", {}},
      {R"({"parked":[],"adding":null})", {}},
      {R"({"adding":{}})", {{}, Adding{}}},
      {R"({"parked":[{"user_id":"u1","email":"ann@example.com","first_name":"Ann","organization_id":"org1"}]})",
       {{kAnn}, std::nullopt}},
      {R"({"parked":[{"user_id":"u2","email":"","first_name":null,"last_name":null,"organization_id":null}]})",
       {{kBob}, std::nullopt}},
      // Unknown keys are skipped, at the top and inside records.
      {R"({"extra":1,"parked":[{"user_id":"u2","email":"","x":[1]}],"adding":{"from":"u2","email":null,"y":{}}})",
       {{kBob}, Adding{"u2", std::nullopt}}},
      // Whitespace around and inside.
      {" \r\n\t{ \"adding\" :\n{ \"email\" : \"new@example.com\" } }\n ", {{}, Adding{std::nullopt, "new@example.com"}}},
  };
  // The parser returns an optional, so a rejected text compares unequal to the wanted record and
  // fails the case.
  for (const auto& c : cases) EXPECT_EQ(saved_accounts_from_json(c.text), c.want) << c.text;
}

// One bad field makes the whole text unusable; no record is salvaged from the rest. The parser
// answers nullopt, and it is `load_saved_accounts` that turns this into the empty record.
TEST(AccountsFile, UnusableFilesReadAsTheEmptyRecord) {
  const char* cases[] = {
      "",
      "not json",
      "[]",
      "null",
      R"({"parked":null})",
      R"({"parked":{}})",
      R"({"parked":[1]})",
      R"({"parked":[{"user_id":"u1"}]})",                                       // email is required
      R"({"parked":[{"email":"a@b"}]})",                                        // user_id is required
      R"({"parked":[{"user_id":5,"email":"a@b"}]})",                            // wrong type
      R"({"parked":[{"user_id":"u1","email":"a@b","first_name":1}]})",
      R"({"parked":[{"user_id":"u1","email":"a@b","organization_id":false}]})",
      R"({"adding":"u1"})",
      R"({"adding":[]})",
      R"({"adding":{"from":1}})",
      R"({"adding":{"email":true}})",
      R"({"adding":null,"adding":null})",                                       // repeated key at the top
      R"({"parked":[{"user_id":"u1","email":"a@b","email":"c@d"}]})",           // repeated key in a record
      R"({"adding":{"from":null,"from":"u1"}})",
      R"({"parked":[]} {"parked":[]})",                                         // a second value
      R"({"parked":[]},)",
      R"(["u1","a@b",null,null,null])",                                         // the array form is not read
      "\xEF\xBB\xBF{}",                                                          // only whitespace may lead
      "{\"parked\":[{\"user_id\":\"u1\",\"email\":\"\xff\"}]}",                  // not UTF-8
      R"({"parked":[] /* comment */})",
  };
  for (const char* text : cases) EXPECT_EQ(saved_accounts_from_json(text), std::nullopt) << text;

  // Keys repeated in different objects are fine.
  EXPECT_TRUE(saved_accounts_from_json(R"({"parked":[{"user_id":"u1","email":"a"},{"user_id":"u2","email":"b"}],)"
                                       R"("adding":{"email":"c"}})"));
}

// Loading cannot tell its caller a missing file from a broken one, since both give the empty
// record. The broken file keeps its bytes until something saves over it.
TEST(AccountsFile, LoadAnswersTheEmptyRecordAndLeavesTheFileAlone) {
  test::TempDir dir;
  auto file = dir / "accounts.json";
  EXPECT_EQ(load_saved_accounts(file), SavedAccounts{});  // missing
  const std::string broken = R"({"parked":[{"user_id":"u1"}]})";
  ASSERT_TRUE(base::write_file_atomic(file, broken));
  EXPECT_EQ(load_saved_accounts(file), SavedAccounts{});
  EXPECT_EQ(*base::read_file(file), broken);
}

// Unset fields are written as null instead of being left out, without whitespace and in a fixed
// key order. Non-ASCII letters stay as UTF-8; the quote and the newline are escaped.
TEST(AccountsFile, WritesTheExactBytes) {
  test::TempDir dir;
  auto file = dir / "nested" / "folder" / "accounts.json";  // missing folders are created
  struct Case {
    SavedAccounts record;
    std::string bytes;
  } cases[] = {
      {{}, R"({"parked":[],"adding":null})"},
      {{{kBob}, std::nullopt},
       R"({"parked":[{"user_id":"u2","email":"","first_name":null,"last_name":null,"organization_id":null}],"adding":null})"},
      {{{kAnn, kBob}, Adding{"u1", "new@example.com"}},
       R"({"parked":[{"user_id":"u1","email":"ann@example.com","first_name":"Ann","last_name":null,"organization_id":"org1"},)"
       R"({"user_id":"u2","email":"","first_name":null,"last_name":null,"organization_id":null}],)"
       R"("adding":{"from":"u1","email":"new@example.com"}})"},
      {{{}, Adding{}}, R"({"parked":[],"adding":{"from":null,"email":null}})"},
      {{{Parked{"u\"3", "é@例.jp", "Zoë", "O'Brien\n", std::nullopt}}, std::nullopt},
       R"({"parked":[{"user_id":"u\"3","email":"é@例.jp","first_name":"Zoë","last_name":"O'Brien\n","organization_id":null}],"adding":null})"},
  };
  // All cases save to the same path, so from the second on this also covers replacing an existing
  // file, including a longer one by a shorter one. Loading back shows that the written form is
  // accepted by the strict reader.
  for (const auto& c : cases) {
    save_saved_accounts(file, c.record);
    EXPECT_EQ(*base::read_file(file), c.bytes);
    EXPECT_EQ(load_saved_accounts(file), c.record);
  }
  // No temporary file is left beside it.
  int files = 0;
  for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(file.parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(AccountsFile, UnknownKeysAreDroppedAtTheNextSave) {
  test::TempDir dir;
  auto file = dir / "accounts.json";
  ASSERT_TRUE(base::write_file_atomic(file, R"({"extra":1,"parked":[{"email":"","user_id":"u2","x":2}]})"));
  // A change that does nothing still rewrites the file: the record passes through its known
  // fields, so "extra" and "x" are lost and the missing fields appear as null.
  update_saved_accounts(file, [](SavedAccounts&) {});
  EXPECT_EQ(*base::read_file(file),
            R"({"parked":[{"user_id":"u2","email":"","first_name":null,"last_name":null,"organization_id":null}],"adding":null})");
}

TEST(AccountsFile, DefaultPathIsInTheDataFolder) {
  test::TempDir dir;
  // The overloads without a path resolve the data folder from this variable, so the override keeps
  // the test away from the real accounts file of whoever runs it.
  test::ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  EXPECT_EQ(accounts_file_path().filename(), "accounts.json");
  // Two steps up from the file is the data folder, so the file lies in a subfolder of it and not
  // directly inside.
  EXPECT_EQ(accounts_file_path().parent_path().parent_path(), dir.path());
  EXPECT_EQ(adding_account(), json(nullptr));  // no file
  update_saved_accounts([](SavedAccounts& a) { a.adding = Adding{std::nullopt, "x@example.com"}; });
  EXPECT_EQ(adding_account(), (json{{"return_email", nullptr}, {"email", "x@example.com"}}));
}

TEST(AccountsFile, ConcurrentChangesLoseNoUpdate) {
  test::TempDir dir;
  auto file = dir / "accounts.json";
  // Six writers with 20 inserts each must leave 6 * 20 = 120 records. If load and save were not
  // one step under the lock, two writers could start from the same list and one insert would
  // vanish.
  constexpr int kThreads = 6, kEach = 20;
  {
    // The threads join when the vector goes out of scope, so the count after this block sees all
    // writes finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          update_saved_accounts(file, [&](SavedAccounts& a) {
            a.parked.insert(a.parked.begin(), Parked{std::to_string(t) + "-" + std::to_string(i), "", {}, {}, {}});
          });
      });
    // Readers without the lock never see a torn file.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The reader may run before the first save, when there is no file yet, so an absent text
        // is skipped and not counted as a failure.
        auto text = base::read_file(file);
        if (text) {
          EXPECT_TRUE(saved_accounts_from_json(*text)) << *text;
        }
      }
    });
  }
  auto accounts = load_saved_accounts(file);
  EXPECT_EQ(accounts.parked.size(), std::size_t(kThreads * kEach));
}

// The return address is found by looking up `from` among the parked user ids: "u1" finds Ann's
// email, while "u7", which is not parked, gives null. Without an add under way the whole answer is
// null.
TEST(AccountsFile, AddingAccountAnswers) {
  struct Case {
    SavedAccounts record;
    json want;
  } cases[] = {
      {{}, nullptr},
      {{{kAnn}, std::nullopt}, nullptr},
      {{{}, Adding{}}, {{"return_email", nullptr}, {"email", nullptr}}},
      {{{kBob, kAnn}, Adding{"u1", "new@example.com"}}, {{"return_email", "ann@example.com"}, {"email", "new@example.com"}}},
      {{{kAnn}, Adding{"u7", "new@example.com"}}, {{"return_email", nullptr}, {"email", "new@example.com"}}},
      {{{kAnn}, Adding{"U1", std::nullopt}}, {{"return_email", nullptr}, {"email", nullptr}}},  // byte-wise match
  };
  for (const auto& c : cases) EXPECT_EQ(adding_account(c.record), c.want) << saved_accounts_to_json(c.record);
  // The JSON library sorts object keys, so "email" comes before "return_email" whatever order the
  // code sets them in.
  EXPECT_EQ(adding_account(SavedAccounts{{}, Adding{}}).dump(), R"({"email":null,"return_email":null})");
}

TEST(AccountLock, SameIdSameMutex) {
  auto a = account_lock("u1");
  EXPECT_EQ(account_lock("u1"), a);
  auto b = account_lock("u2");
  EXPECT_NE(a, b);
  // Different ids are independent: holding one does not block the other.
  auto held = a->try_lock();
  // The guard stays alive to the end of the test. The second lookup of "u1" must meet the same
  // held mutex and fail, while "u2" can still be taken.
  ASSERT_TRUE(held.owns());
  EXPECT_FALSE(account_lock("u1")->try_lock().owns());
  EXPECT_TRUE(b->try_lock().owns());
}

// Unwinding releases the lock, and a failed holder leaves no mark on it. If it did, the update
// below would block or drop its change.
TEST(AccountsFileLock, UsableAfterAHolderFailed) {
  try {
    std::lock_guard g(accounts_file_lock());
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  test::TempDir dir;
  update_saved_accounts(dir / "accounts.json", [](SavedAccounts& a) { a.adding = Adding{}; });
  EXPECT_TRUE(load_saved_accounts(dir / "accounts.json").adding);
}

}  // namespace
}  // namespace brunq::api
