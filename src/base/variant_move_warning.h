// g++ 12 reports, at -O1, the std::string held in a std::variant as maybe used uninitialized where a temporary
// holding the variant is destroyed after it was moved from (the NativeError inside the std::unexpected that a
// failure returns): the variant's move and its destruction each dispatch on its index, and g++ does not see that
// both take the same alternative. A false report; the files where g++ makes it wrap their code in these two
// lines, so it is silenced there only.
#pragma once

#define BRUNQ_SILENCE_VARIANT_MOVE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define BRUNQ_SILENCE_VARIANT_MOVE_END _Pragma("GCC diagnostic pop")
