/*
 * Holds the demo's wording as compile-time tables and picks one set of texts per locale.
 * demo_texts asks find for the whole tag, then for the part before the first separator, and
 * settles on kEnglish when neither has a row. The texts with `{}` are patterns: the code here
 * fills in nothing, so whoever uses a pattern must supply values in the order its slots expect.
 * The tables are constant and last as long as the program, so the references handed out stay valid
 * and no lock is needed to read them.
 */
#include "standin/demo_texts.h"

#include <array>
#include <utility>

namespace brunq::standin {

namespace {

// The fallback, kept apart from the table because its patterns take one more value. After each
// line count comes a slot for the plural ending: with 3 lines, written_by starts its count with
// "3" and "s" to read "3 lines", and with 1 line the ending is empty to read "1 line". So
// written_by and spoke_for have four slots here and three in the translations, and `english` tells
// the user of the texts which form it holds. Changing the slots of either pattern means changing
// the code that fills them as well.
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

// One row per language tag. The slots are filled by position, so a translation may reword freely
// but must keep the order: count, length, speakers in written_by; who, time, lines in spoke_for;
// who, at, text in first_line and last_line. Counts stand after a label, as in "Zeilen: {}", so 1
// and 5 need no different word form. `english` is left out and stays false. The fields must follow
// the order of their declaration in DemoTexts, and a field left out would compile as an empty
// text. Where a literal is split, the space before the closing quote keeps two words apart.
constexpr std::array<std::pair<std::string_view, DemoTexts>, 24> kTranslated{{
    {"cs",
     {.only_you = "Jen vy",
      .workspace = "Všichni v Demo workspace",
      .link = "Vy a kdokoli, kdo se připojí přes odkaz",
      .nothing_transcribed = "Na této schůzce nebylo nic přepsáno, takže není "
                             "co zapsat.",
      .written_by = "Napsala náhradní služba, která nedělá shrnutí: "
                    "řádky: {}, délka: {}, mluvčí: {}.",
      .spoke_for = "{} – doba mluvení: {}, řádky: {}.",
      .first_line = "První řádek, {} v {}: „{}“",
      .last_line = "Poslední řádek, {} v {}: „{}“",
      .me = "Já",
      .others = "Ostatní"}},
    {"da",
     {.only_you = "Kun dig",
      .workspace = "Alle i Demo workspace",
      .link = "Dig og alle, der bliver medlem via linket",
      .nothing_transcribed = "Der blev ikke transskriberet noget i dette møde, "
                             "så der er intet at skrive ned.",
      .written_by = "Skrevet af erstatningstjenesten, som ikke laver "
                    "opsummeringer: linjer: {}, varighed: {}, talere: {}.",
      .spoke_for = "{} – taletid: {}, linjer: {}.",
      .first_line = "Første linje, {} ved {}: »{}«",
      .last_line = "Sidste linje, {} ved {}: »{}«",
      .me = "Mig",
      .others = "Andre"}},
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
    {"el",
     {.only_you = "Μόνο εσείς",
      .workspace = "Όλοι στο Demo workspace",
      .link = "Εσείς και όποιος συμμετέχει μέσω του συνδέσμου",
      .nothing_transcribed = "Δεν μεταγράφηκε τίποτα σε αυτή τη σύσκεψη, "
                             "οπότε δεν υπάρχει τίποτα να καταγραφεί.",
      .written_by = "Γράφτηκε από την υπηρεσία αντικατάστασης, η οποία δεν "
                    "κάνει περιλήψεις: γραμμές: {}, διάρκεια: {}, ομιλητές: {}.",
      .spoke_for = "{} – χρόνος ομιλίας: {}, γραμμές: {}.",
      .first_line = "Πρώτη γραμμή, {} στο {}: «{}»",
      .last_line = "Τελευταία γραμμή, {} στο {}: «{}»",
      .me = "Εγώ",
      .others = "Άλλοι"}},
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
    {"fi",
     {.only_you = "Vain sinä",
      .workspace = "Kaikki työtilassa Demo workspace",
      .link = "Sinä ja kaikki, jotka liittyvät linkin kautta",
      .nothing_transcribed = "Tästä kokouksesta ei litteroitu mitään, joten "
                             "kirjattavaa ei ole.",
      .written_by = "Tämän kirjoitti korvaava palvelu, joka ei tee "
                    "yhteenvetoja: rivejä: {}, kesto: {}, puhujat: {}.",
      .spoke_for = "{} – puheaika: {}, rivejä: {}.",
      .first_line = "Ensimmäinen rivi, {} kohdassa {}: ”{}”",
      .last_line = "Viimeinen rivi, {} kohdassa {}: ”{}”",
      .me = "Minä",
      .others = "Muut"}},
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
    {"hr",
     {.only_you = "Samo vi",
      .workspace = "Svi u Demo workspace",
      .link = "Vi i svi koji se pridruže putem poveznice",
      .nothing_transcribed = "Na ovom sastanku ništa nije transkribirano, pa "
                             "se nema što zapisati.",
      .written_by = "Napisala zamjenska usluga, koja ne izrađuje sažetke: "
                    "retci: {}, trajanje: {}, govornici: {}.",
      .spoke_for = "{} – vrijeme govora: {}, retci: {}.",
      .first_line = "Prvi redak, {} u {}: „{}”",
      .last_line = "Posljednji redak, {} u {}: „{}”",
      .me = "Ja",
      .others = "Ostali"}},
    {"hu",
     {.only_you = "Csak te",
      .workspace = "Mindenki itt: Demo workspace",
      .link = "Te és bárki, aki a linken keresztül csatlakozik",
      .nothing_transcribed = "Erről a megbeszélésről nem készült átirat, így "
                             "nincs mit lejegyezni.",
      .written_by = "Az összefoglalót nem készítő helyettesítő szolgáltatás "
                    "írta: sorok: {}, időtartam: {}, beszélők: {}.",
      .spoke_for = "{} – beszédidő: {}, sorok: {}.",
      .first_line = "Első sor, {} ({}): „{}”",
      .last_line = "Utolsó sor, {} ({}): „{}”",
      .me = "Én",
      .others = "Többiek"}},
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
    {"ja",
     {.only_you = "自分のみ",
      .workspace = "Demo workspace の全員",
      .link = "自分と、リンクから参加するすべての人",
      .nothing_transcribed = "この会議では何も文字起こしされなかったため、"
                             "書き留める内容はありません。",
      .written_by = "要約を作成しない代替サービスが書きました："
                    "行数：{}、長さ：{}、話者：{}。",
      .spoke_for = "{}の発言時間：{}、行数：{}。",
      .first_line = "最初の行、{}（{}）：「{}」",
      .last_line = "最後の行、{}（{}）：「{}」",
      .me = "自分",
      .others = "他の参加者"}},
    {"ko",
     {.only_you = "나만",
      .workspace = "Demo workspace의 모든 사람",
      .link = "나와 링크로 참여하는 모든 사람",
      .nothing_transcribed = "이 회의에서 받아쓴 내용이 없어 기록할 것이 "
                             "없습니다.",
      .written_by = "요약을 만들지 않는 대체 서비스가 작성함: "
                    "줄 수: {}, 길이: {}, 화자: {}.",
      .spoke_for = "{}의 발언 시간: {}, 줄 수: {}.",
      .first_line = "첫 줄, {}({}): “{}”",
      .last_line = "마지막 줄, {}({}): “{}”",
      .me = "나",
      .others = "다른 참석자"}},
    {"nb",
     {.only_you = "Bare deg",
      .workspace = "Alle i Demo workspace",
      .link = "Deg og alle som blir med via lenken",
      .nothing_transcribed = "Ingenting ble transkribert i dette møtet, så "
                             "det er ingenting å skrive ned.",
      .written_by = "Skrevet av erstatningstjenesten, som ikke lager "
                    "sammendrag: linjer: {}, varighet: {}, talere: {}.",
      .spoke_for = "{} – taletid: {}, linjer: {}.",
      .first_line = "Første linje, {} ved {}: «{}»",
      .last_line = "Siste linje, {} ved {}: «{}»",
      .me = "Meg",
      .others = "Andre"}},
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
    {"pl",
     {.only_you = "Tylko Ty",
      .workspace = "Wszyscy w Demo workspace",
      .link = "Ty i każdy, kto dołączy przez link",
      .nothing_transcribed = "Z tego spotkania nie powstała żadna "
                             "transkrypcja, więc nie ma czego zanotować.",
      .written_by = "Napisane przez usługę zastępczą, która nie tworzy "
                    "podsumowań: wiersze: {}, czas trwania: {}, mówcy: {}.",
      .spoke_for = "{} – czas mówienia: {}, wiersze: {}.",
      .first_line = "Pierwszy wiersz, {} o {}: „{}”",
      .last_line = "Ostatni wiersz, {} o {}: „{}”",
      .me = "Ja",
      .others = "Inni"}},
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
    {"ro",
     {.only_you = "Doar dumneavoastră",
      .workspace = "Toți cei din Demo workspace",
      .link = "Dumneavoastră și oricine se alătură prin link",
      .nothing_transcribed = "Nu s-a transcris nimic în această întâlnire, "
                             "așa că nu este nimic de notat.",
      .written_by = "Scris de serviciul înlocuitor, care nu face rezumate: "
                    "rânduri: {}, durată: {}, vorbitori: {}.",
      .spoke_for = "{} – timp de vorbire: {}, rânduri: {}.",
      .first_line = "Primul rând, {} la {}: „{}”",
      .last_line = "Ultimul rând, {} la {}: „{}”",
      .me = "Eu",
      .others = "Ceilalți"}},
    {"ru",
     {.only_you = "Только вы",
      .workspace = "Все в Demo workspace",
      .link = "Вы и все, кто присоединится по ссылке",
      .nothing_transcribed = "На этой встрече ничего не было расшифровано, "
                             "поэтому записывать нечего.",
      .written_by = "Написано замещающим сервисом, который не составляет "
                    "сводок: строк: {}, длительность: {}, участники: {}.",
      .spoke_for = "{} — время речи: {}, строк: {}.",
      .first_line = "Первая строка, {} в {}: «{}»",
      .last_line = "Последняя строка, {} в {}: «{}»",
      .me = "Я",
      .others = "Другие"}},
    {"sk",
     {.only_you = "Iba vy",
      .workspace = "Všetci v Demo workspace",
      .link = "Vy a ktokoľvek, kto sa pripojí cez odkaz",
      .nothing_transcribed = "Na tomto stretnutí sa nič neprepísalo, takže "
                             "nie je čo zapísať.",
      .written_by = "Napísala náhradná služba, ktorá nerobí zhrnutia: "
                    "riadky: {}, dĺžka: {}, hovoriaci: {}.",
      .spoke_for = "{} – čas hovorenia: {}, riadky: {}.",
      .first_line = "Prvý riadok, {} v {}: „{}“",
      .last_line = "Posledný riadok, {} v {}: „{}“",
      .me = "Ja",
      .others = "Ostatní"}},
    {"sv",
     {.only_you = "Bara du",
      .workspace = "Alla i Demo workspace",
      .link = "Du och alla som går med via länken",
      .nothing_transcribed = "Inget transkriberades i det här mötet, så det "
                             "finns inget att skriva ner.",
      .written_by = "Skrivet av ersättningstjänsten, som inte gör någon "
                    "sammanfattning: rader: {}, längd: {}, talare: {}.",
      .spoke_for = "{} talade i {}, rader: {}.",
      .first_line = "Första raden, {} vid {}: ”{}”",
      .last_line = "Sista raden, {} vid {}: ”{}”",
      .me = "Jag",
      .others = "Andra"}},
    {"tr",
     {.only_you = "Yalnızca siz",
      .workspace = "Demo workspace içindeki herkes",
      .link = "Siz ve bağlantı üzerinden katılan herkes",
      .nothing_transcribed = "Bu toplantıda hiçbir şey yazıya dökülmedi, bu "
                             "yüzden not alınacak bir şey yok.",
      .written_by = "Özet çıkarmayan yedek hizmet tarafından yazıldı: "
                    "satır: {}, süre: {}, konuşmacılar: {}.",
      .spoke_for = "{} – konuşma süresi: {}, satır: {}.",
      .first_line = "İlk satır, {} ({}): “{}”",
      .last_line = "Son satır, {} ({}): “{}”",
      .me = "Ben",
      .others = "Diğerleri"}},
    {"uk",
     {.only_you = "Лише ви",
      .workspace = "Усі в Demo workspace",
      .link = "Ви та всі, хто приєднається за посиланням",
      .nothing_transcribed = "На цій зустрічі нічого не було транскрибовано, "
                             "тож записувати нічого.",
      .written_by = "Написав підмінний сервіс, який не робить підсумків: "
                    "рядків: {}, тривалість: {}, учасники: {}.",
      .spoke_for = "{} — час мовлення: {}, рядків: {}.",
      .first_line = "Перший рядок, {} о {}: «{}»",
      .last_line = "Останній рядок, {} о {}: «{}»",
      .me = "Я",
      .others = "Інші"}},
    {"vi",
     {.only_you = "Chỉ bạn",
      .workspace = "Mọi người trong Demo workspace",
      .link = "Bạn và bất kỳ ai tham gia qua liên kết",
      .nothing_transcribed = "Không có nội dung nào được chép lời trong cuộc "
                             "họp này, nên không có gì để ghi lại.",
      .written_by = "Ghi chú này do dịch vụ thay thế viết; dịch vụ này không "
                    "tạo bản tóm tắt: số dòng: {}, thời lượng: {}, người nói: {}.",
      .spoke_for = "{} đã nói trong {}, số dòng: {}.",
      .first_line = "Dòng đầu tiên, {} lúc {}: “{}”",
      .last_line = "Dòng cuối cùng, {} lúc {}: “{}”",
      .me = "Tôi",
      .others = "Người khác"}},
}};

// Looks up one tag exactly as given, with no trimming, case folding or fallback of its own: "de"
// has a row, while "DE" and "de-DE" do not. Shortening a tag is left to demo_texts, so that a
// regional row such as "pt-BR" can be told from its language's row "pt". The result is a pointer
// rather than a reference because having no row is an ordinary outcome.
const DemoTexts *find(std::string_view tag) {
  // The binding has to be by reference: `texts` then names the row inside kTranslated, and its
  // address outlives the call. Bound by value, it would be a copy gone at the end of each turn,
  // and the pointer would dangle. The row order carries no meaning, since tags are compared whole,
  // but of two rows with the same tag only the first would be found. A new row also needs the
  // array's size, 24, raised; a size larger than the rows given would leave blank rows at the end.
  for (const auto &[language, texts] : kTranslated)
    if (language == tag) return &texts;
  // Null means only that this tag has no row. It does not yet mean English, as the caller may
  // still have a shorter tag to try.
  return nullptr;
}

}  // namespace

// Answers any string with a full set of texts and has no failure to report. Trying the whole tag
// before the language matters for Portuguese: "pt-BR" gets its own row, while "pt-PT" has none and
// gets "pt". In the other order "pt-BR" would stop at "pt" and its row would never be reached. The
// locale is only read during the call, so its characters need not live on, while the returned
// reference points into the constant tables.
const DemoTexts &demo_texts(std::string_view locale) {
  // The whole tag first ("pt-BR"), then its language ("de" of "de-DE").
  if (const auto *texts = find(locale)) return *texts;
  // Cuts at the first hyphen or underscore, so both "de-DE" and "de_DE" become "de", and a longer
  // tag such as "de-Latn-AT" does too. The underscore is accepted only here: "pt_BR" does not
  // equal the row "pt-BR" and so gets the "pt" texts. A tag without a separator makes
  // find_first_of return npos, and substr then yields the whole tag, so the second lookup repeats
  // the first and ends the same way. The cut is a view into `locale`; nothing is copied.
  if (const auto *texts = find(locale.substr(0, locale.find_first_of("-_")))) return *texts;
  // English has no row in the table, so "en" and "en-US" come here after two lookups without a
  // match, as do an empty locale and languages without a translation, such as "zh-TW". An "en" row
  // added to the table would be found first and would need `english` set to true to keep its
  // plural slot.
  return kEnglish;
}

}  // namespace brunq::standin
