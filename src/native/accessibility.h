// Reading a browser window's accessibility tree, for the speakers watcher: a snapshot of the page's main
// landmark, and the live name of the microphone button.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/desktop_windows.h"
#include "native/native_error.h"

namespace brunq::native {

// One node of a snapshot of the tree. Reads that fail leave a field empty.
struct ElementSnapshot {
  std::string control_type;  // "Button", "Text", "Group", ...
  std::string name;
  std::string class_name;  // for web content, the element's class attribute
  std::vector<ElementSnapshot> children;
};

// The deepest level describe gives children for; the tree therefore holds at most 62 levels.
inline constexpr unsigned kMaxSnapshotDepth = 60;

class AccessibleElement {
 public:
  virtual ~AccessibleElement() = default;
  // The element's name read now (not a cached value); none when the read fails.
  virtual std::optional<std::string> current_name() = 0;
};

// A window adopted by the watcher: its element and the page's main landmark inside it.
class AccessibleWindow {
 public:
  virtual ~AccessibleWindow() = default;
  // A fresh snapshot of the main landmark and its subtree, children up to kMaxSnapshotDepth; none when the
  // window or the landmark has gone.
  virtual std::optional<ElementSnapshot> snapshot_main() = 0;
  // The window's buttons, in tree order; empty when the search fails.
  virtual std::vector<std::unique_ptr<AccessibleElement>> find_buttons() = 0;
};

// One thread's connection to the accessibility service, held for the thread's life.
class AccessibilitySession {
 public:
  virtual ~AccessibilitySession() = default;
  // Adopts the window when its tree shows a main landmark; none otherwise (or when any step fails).
  virtual std::unique_ptr<AccessibleWindow> open_window(const TopLevelWindow& window) = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // A session for the calling thread, or the reason the service is unavailable.
  virtual std::expected<std::unique_ptr<AccessibilitySession>, NativeError> connect() = 0;
};

}  // namespace brunq::native
