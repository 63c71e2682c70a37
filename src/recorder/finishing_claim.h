// The meetings being finished on the service in this process right now, by any caller (a stop, the launch's
// recovery, the uploads task): a second caller for one of them is turned away, so that its lines and notes
// are not sent twice.
#pragma once

#include <string>

namespace brunq::recorder {

class FinishingClaim {
 public:
  // Claims the meeting; `held()` is false when another caller holds it.
  explicit FinishingClaim(std::string meeting_id);
  ~FinishingClaim();
  FinishingClaim(const FinishingClaim&) = delete;
  FinishingClaim& operator=(const FinishingClaim&) = delete;
  bool held() const { return held_; }

 private:
  std::string meeting_id_;
  bool held_ = false;
};

}  // namespace brunq::recorder
