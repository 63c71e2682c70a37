// The demo's own texts in the language the program asks for (its
// "X-Brunq-Locale" header), English for a language without a translation here.
#pragma once

#include <string_view>

namespace brunq::standin {

struct DemoTexts {
  // A folder's audience by visibility.
  std::string_view only_you, workspace, link;
  // The note: the overview of a meeting without lines, else of one with lines
  // (count, length, speakers); a line per speaker (who, time spoken, lines);
  // the first and the last line (who, at, text).
  std::string_view nothing_transcribed, written_by, spoke_for, first_line, last_line;
  // The speakers of the microphone and of the other channels when no label
  // names them.
  std::string_view me, others;
  // English counts its lines in the singular when there is one; the other texts
  // count without a plural.
  bool english = false;
};

// The texts for a locale such as "de", "de-DE" or "pt-BR".
const DemoTexts &demo_texts(std::string_view locale);

}  // namespace brunq::standin
