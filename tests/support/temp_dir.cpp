/*
 * Ties a temporary folder and an environment variable to object lifetimes, undoing each change in
 * the destructor.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>

namespace brunq::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brunq-test-XXXXXX").string();
  // mkdtemp replaces the X's in tmpl itself, so the string holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // had_ keeps a variable that was set but empty apart from an unset one.
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace brunq::test
