// Whether the service answers, as the calls to it find out. The log gets one line when calls to it stop getting
// an answer and one when an answer comes again, instead of one line for each call that failed in between.
#pragma once

#include <string_view>

namespace brunq::api {

// A call to the service at `base_url` got no answer (`why`: how the transfer failed). When its last call got
// one, logs the warning "service: {base_url} cannot be reached ({why}); calls to it fail until it answers again".
void note_no_answer(std::string_view base_url, std::string_view why);

// A call to the service at `base_url` got an answer, whatever its status. When its last call got none, logs
// "service: {base_url} answers again".
void note_answer(std::string_view base_url);

// Whether the last call to some service got no answer: its failures are said by the line above.
bool service_away();

}  // namespace brunq::api
