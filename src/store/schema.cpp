/*
 * Defines the SQL that builds the library's tables as four successive steps. The first creates the
 * meeting tables, and the later ones add a page cache, a transcript column and a table of pending
 * deletions. Tables with work to send share the columns upload_attempts, next_upload_at and
 * upload_error, which hold the retry state in each row.
 */
#include "store/schema.h"

namespace brunq::store {

namespace {

// Only transcript_segments references meetings, and SQLite acts on its cascade only while foreign
// keys are enabled on the connection. Recordings, annotations and notes have no such link, so
// deleting a meeting row leaves theirs in place. The statements lack IF NOT EXISTS and fail if run
// twice on the same database.
constexpr std::string_view kMigration1 = R"(
    CREATE TABLE meetings (
        id TEXT PRIMARY KEY NOT NULL,
        owner_user_id TEXT NOT NULL,
        organization_id TEXT,
        started_at TEXT NOT NULL,
        last_seen_at TEXT NOT NULL,
        ended_at TEXT,
        notes_allowed INTEGER NOT NULL DEFAULT 0,
        -- Core has the whole transcript and the end: nothing left to do.
        completed_at TEXT
    );
    CREATE TABLE transcript_segments (
        id TEXT PRIMARY KEY NOT NULL,
        meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
        start_ms INTEGER NOT NULL,
        end_ms INTEGER NOT NULL,
        text TEXT NOT NULL,
        channel TEXT NOT NULL,
        language TEXT,
        speaker_name TEXT
    );
    CREATE INDEX transcript_segments_meeting ON transcript_segments(meeting_id, start_ms);
    CREATE TABLE meeting_recordings (
        id TEXT PRIMARY KEY NOT NULL,
        meeting_id TEXT NOT NULL,
        owner_user_id TEXT NOT NULL,
        start_ms INTEGER NOT NULL,
        end_ms INTEGER,
        microphone_file TEXT NOT NULL,
        system_file TEXT,
        -- The take stopped and its files are final (until then it's recording, or was cut off).
        ended INTEGER NOT NULL DEFAULT 0,
        microphone_uploaded_at TEXT,
        system_uploaded_at TEXT,
        mixed_uploaded_at TEXT,
        upload_attempts INTEGER NOT NULL DEFAULT 0,
        next_upload_at TEXT,
        upload_error TEXT
    );
    CREATE TABLE meeting_annotations (
        id TEXT PRIMARY KEY NOT NULL,
        meeting_id TEXT NOT NULL,
        owner_user_id TEXT NOT NULL,
        kind TEXT NOT NULL,
        at_ms INTEGER NOT NULL,
        file_path TEXT,
        created_at TEXT NOT NULL,
        uploaded_at TEXT,
        upload_attempts INTEGER NOT NULL DEFAULT 0,
        next_upload_at TEXT,
        upload_error TEXT
    );
    CREATE TABLE meeting_notes (
        meeting_id TEXT PRIMARY KEY NOT NULL,
        owner_user_id TEXT NOT NULL,
        text TEXT NOT NULL,
        -- The text core has, at `revision`.
        synced_text TEXT NOT NULL DEFAULT '',
        revision INTEGER NOT NULL DEFAULT 0,
        updated_at TEXT NOT NULL,
        upload_attempts INTEGER NOT NULL DEFAULT 0,
        next_upload_at TEXT,
        upload_error TEXT
    );
    )";

// The three-part key allows one body per path for each user and organization, so the same path can
// be cached separately in two organizations. The index orders a user's pages by saved_at,
// independently of their paths.
constexpr std::string_view kMigration2 = R"(
    CREATE TABLE page_cache (
        owner_user_id TEXT NOT NULL,
        organization_id TEXT NOT NULL,
        path TEXT NOT NULL,
        body TEXT NOT NULL,
        saved_at TEXT NOT NULL,
        PRIMARY KEY (owner_user_id, organization_id, path)
    );
    CREATE INDEX page_cache_saved ON page_cache(owner_user_id, saved_at);
    )";

// The column is nullable and has no default, so segments stored before this step read NULL. SQLite
// would refuse a NOT NULL column here without a non-null default.
constexpr std::string_view kMigration3 = R"(
    ALTER TABLE transcript_segments ADD COLUMN voice TEXT;
    )";

// A discarded meeting whose deletion the service has not confirmed yet. Its other rows are purged at once;
// this one outlives the purge until the deletion goes through.
constexpr std::string_view kMigration4 = R"(
    CREATE TABLE meeting_deletions (
        meeting_id TEXT PRIMARY KEY NOT NULL,
        owner_user_id TEXT NOT NULL,
        upload_attempts INTEGER NOT NULL DEFAULT 0,
        next_upload_at TEXT,
        upload_error TEXT
    );
    )";

}  // namespace

// Order is part of the stored format: a database at version 2 continues with index 2, kMigration3.
// New steps go at the end, and the array size must grow here and in the header together.
const std::array<std::string_view, 4> kMigrations = {kMigration1, kMigration2, kMigration3, kMigration4};

}  // namespace brunq::store
