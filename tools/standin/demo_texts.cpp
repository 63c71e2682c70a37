#include "standin/demo_texts.h"

#include <array>
#include <utility>

namespace brunq::standin {

namespace {

constexpr DemoTexts kEnglish{
    .only_you = "Only you",
    .workspace = "Everyone in Demo workspace",
    .link = "You and whoever joins through the link",
    .nothing_transcribed =
        "Nothing was transcribed in this meeting, so there "
        "is nothing to write down.",
    .written_by =
        "Written by the stand-in service, which makes no summary: {} "
        "line{} over {}, from {}.",
    .spoke_for = "{} spoke for {} in {} line{}.",
    .first_line = "First line, {} at {}: \"{}\"",
    .last_line = "Last line, {} at {}: \"{}\"",
    .me = "Me",
    .others = "Others",
    .english = true,
};

constexpr std::array<std::pair<std::string_view, DemoTexts>, 7> kTranslated{{
    {"de",
     {.only_you = "Nur du",
      .workspace = "Alle im Demo workspace",
      .link = "Du und alle, die über den Link beitreten",
      .nothing_transcribed = "In diesem Meeting wurde nichts transkribiert, "
                             "daher gibt es nichts festzuhalten.",
      .written_by = "Geschrieben vom Ersatzdienst, der keine Zusammenfassung "
                    "schreibt: Zeilen: {}, Dauer: {}, von {}.",
      .spoke_for = "{} sprach {} lang, Zeilen: {}.",
      .first_line = "Erste Zeile, {} bei {}: „{}“",
      .last_line = "Letzte Zeile, {} bei {}: „{}“",
      .me = "Ich",
      .others = "Andere"}},
    {"es",
     {.only_you = "Solo tú",
      .workspace = "Todos en Demo workspace",
      .link = "Tú y quien se una mediante el enlace",
      .nothing_transcribed = "No se transcribió nada en esta reunión, así que "
                             "no hay nada que anotar.",
      .written_by = "Escrito por el servicio sustituto, que no hace resúmenes: "
                    "líneas: {}, duración: {}, de {}.",
      .spoke_for = "{} habló durante {}, líneas: {}.",
      .first_line = "Primera línea, {} a las {}: «{}»",
      .last_line = "Última línea, {} a las {}: «{}»",
      .me = "Yo",
      .others = "Otros"}},
    {"fr",
     {.only_you = "Vous seul",
      .workspace = "Tout le monde dans Demo workspace",
      .link = "Vous et quiconque rejoint par le lien",
      .nothing_transcribed = "Rien n’a été transcrit dans cette réunion, il "
                             "n’y a donc rien à noter.",
      .written_by = "Écrit par le service de remplacement, qui ne fait pas de "
                    "résumé : lignes : {}, durée : {}, par {}.",
      .spoke_for = "{} a parlé pendant {}, lignes : {}.",
      .first_line = "Première ligne, {} à {} : « {} »",
      .last_line = "Dernière ligne, {} à {} : « {} »",
      .me = "Moi",
      .others = "Autres"}},
    {"it",
     {.only_you = "Solo tu",
      .workspace = "Tutti in Demo workspace",
      .link = "Tu e chiunque si unisca tramite il link",
      .nothing_transcribed = "In questa riunione non è stato trascritto nulla, "
                             "quindi non c’è niente da annotare.",
      .written_by = "Scritto dal servizio sostitutivo, che non fa riassunti: "
                    "righe: {}, durata: {}, da {}.",
      .spoke_for = "{} ha parlato per {}, righe: {}.",
      .first_line = "Prima riga, {} a {}: «{}»",
      .last_line = "Ultima riga, {} a {}: «{}»",
      .me = "Io",
      .others = "Altri"}},
    {"nl",
     {.only_you = "Alleen jij",
      .workspace = "Iedereen in Demo workspace",
      .link = "Jij en iedereen die via de link deelneemt",
      .nothing_transcribed = "In deze vergadering is niets getranscribeerd, "
                             "dus er valt niets op te schrijven.",
      .written_by = "Geschreven door de vervangende dienst, die geen "
                    "samenvatting maakt: regels: {}, duur: {}, van {}.",
      .spoke_for = "{} sprak {}, regels: {}.",
      .first_line = "Eerste regel, {} op {}: ‘{}’",
      .last_line = "Laatste regel, {} op {}: ‘{}’",
      .me = "Ik",
      .others = "Anderen"}},
    {"pt",
     {.only_you = "Só tu",
      .workspace = "Todos em Demo workspace",
      .link = "Tu e quem entrar pelo link",
      .nothing_transcribed = "Nada foi transcrito nesta reunião, por isso não há nada a registar.",
      .written_by = "Escrito pelo serviço substituto, que não faz resumos: "
                    "linhas: {}, duração: {}, de {}.",
      .spoke_for = "{} falou durante {}, linhas: {}.",
      .first_line = "Primeira linha, {} aos {}: «{}»",
      .last_line = "Última linha, {} aos {}: «{}»",
      .me = "Eu",
      .others = "Outros"}},
    {"pt-BR",
     {.only_you = "Só você",
      .workspace = "Todos em Demo workspace",
      .link = "Você e quem entrar pelo link",
      .nothing_transcribed = "Nada foi transcrito nesta reunião, então não há nada para anotar.",
      .written_by = "Escrito pelo serviço substituto, que não faz resumos: "
                    "linhas: {}, duração: {}, de {}.",
      .spoke_for = "{} falou por {}, linhas: {}.",
      .first_line = "Primeira linha, {} em {}: “{}”",
      .last_line = "Última linha, {} em {}: “{}”",
      .me = "Eu",
      .others = "Outros"}},
}};

const DemoTexts *find(std::string_view tag) {
  for (const auto &[language, texts] : kTranslated)
    if (language == tag) return &texts;
  return nullptr;
}

}  // namespace

const DemoTexts &demo_texts(std::string_view locale) {
  // The whole tag first ("pt-BR"), then its language ("de" of "de-DE").
  if (const auto *texts = find(locale)) return *texts;
  if (const auto *texts = find(locale.substr(0, locale.find_first_of("-_")))) return *texts;
  return kEnglish;
}

}  // namespace brunq::standin
