# Compiled-in configuration: the environment is chosen here, never at run time.
if(BRUNQ_ENVIRONMENT STREQUAL "development")
  set(BRUNQ_ENVIRONMENT_ID 0)
elseif(BRUNQ_ENVIRONMENT STREQUAL "staging")
  set(BRUNQ_ENVIRONMENT_ID 1)
elseif(BRUNQ_ENVIRONMENT STREQUAL "production")
  set(BRUNQ_ENVIRONMENT_ID 2)
else()
  message(FATAL_ERROR "BRUNQ_ENVIRONMENT must be development, staging or production")
endif()

set(BRUNQ_APP_ID "io.brunq.desktop" CACHE STRING "Application identifier")
set(BRUNQ_VERSION "0.3.0" CACHE STRING "Application version (the service user agent keeps its own fixed 0.1.0)")
set(BRUNQ_API_BASE_URL "https://api.brunq.io" CACHE STRING "Service API base URL")
set(BRUNQ_WEB_APP_URL "https://app.brunq.io" CACHE STRING "Web app URL")
set(BRUNQ_RELEASE_HOST "https://releases.brunq.io" CACHE STRING "Release host")
# The release signing key: base64 of a minisign public-key file. Empty: no update verifies.
set(BRUNQ_UPDATE_KEY "" CACHE STRING "Release signing public key (base64 of a minisign public-key file)")
# Error-reporting DSN: https://<32 hex public key>@<ingest host>/<project id>
set(BRUNQ_ERROR_DSN "https://4f1c0a2b9d8e7f6a5b4c3d2e1f0a9b8c@o448127.ingest.us.reports.brunq.io/4508223317589072513"
    CACHE STRING "Error-reporting DSN")
set(BRUNQ_ANALYTICS_KEY_STAGING "phc_Sg7kQ2nV9xRb4LmT8wYc3HdJ6fPa1ZuE5oKiNq0sWvX7"
    CACHE STRING "Analytics project key (staging)")
set(BRUNQ_ANALYTICS_KEY_PRODUCTION "phc_Pr3mX8cV1nB6qL4tZ9wR2yK7hD5sJ0aF3gU8eO1iT6Y2"
    CACHE STRING "Analytics project key (production)")
set(BRUNQ_ANALYTICS_HOST "https://eu.i.posthog.com" CACHE STRING "Analytics host (batches go to <host>/batch/)")

configure_file(${CMAKE_SOURCE_DIR}/src/base/build_config.h.in
               ${CMAKE_BINARY_DIR}/generated/base/build_config.h @ONLY)
