// The challenge page: locale texts, number tokens and the placeholder filling.
#include "internal/splash/page.h"

#include <algorithm>
#include <array>

#include "internal/splash/splash.h"

namespace vigil::splash {

namespace {

struct Locale {
  std::string_view code;
  LocaleFragment text;
};

// The first entry is the fallback of Lang, so English must stay on top. Codes must be two
// lower-case letters, because GetLang cuts exactly that much out of the header. Some texts appear
// under two codes, such as "uk" and "ua", so that either one finds them.
constexpr Locale kLocales[] = {
    {"en", {"One moment, please...", "Please wait while your request is being verified..."}},
    {"ar", {"لحظة واحدة من فضلك…", "يُرجى الانتظار بينما يتم التحقُّق من طلبك…"}},
    {"da", {"Et øjeblik…", "Vent, mens din anmodning bekræftes…"}},
    {"de", {"Einen Moment bitte …", "Bitte warten Sie, während Ihre Anfrage geprüft wird …"}},
    {"el", {"Περιμένε μια στιγμή…", "Περιμένετε μέχρι να επαληθευτεί το αίτημά σας…"}},
    {"es", {"Un momento…", "Espere mientras se verifica su solicitud…"}},
    {"fa", {"یک لحظه، لطفاً…", "لطفاً صبر کنید درخواستتان تأیید شود…"}},
    {"fr",
     {"Un instant, s'il vous plaît…",
      "Votre demande est en cours de vérification, veuillez patienter…"}},
    {"he", {"רק רגע, בבקשה…", "נא להמתין בזמן שאנחנו מאמתים את הבקשה…"}},
    {"hu", {"Kis türelmet…", "Kérjük, várjon, amíg a kérésének ellenőrzése folyik…"}},
    {"id", {"Mohon tunggu sebentar…", "Mohon tunggu saat kami memverifikasi permintaan Anda…"}},
    {"it", {"Un momento, per favore…", "Attendi che la tua richiesta venga verificata…"}},
    {"ms", {"Tunggu sekejap, sila…", "Sila tunggu sambil permintaan anda disahkan…"}},
    {"nl", {"Even geduld…", "Wacht terwijl de aanvraag wordt gecontroleerd…"}},
    {"no", {"Et øyeblikk …", "Vent mens forespørselen din blir verifisert …"}},
    {"pl", {"Proszę czekać…", "Proszę czekać na weryfikację żądania…"}},
    {"pt", {"Um momento, por favor…", "Aguarde enquanto sua solicitação está sendo verificada…"}},
    {"br", {"Um momento, por favor…", "Aguarde enquanto sua solicitação está sendo verificada…"}},
    {"ro", {"Un moment, vă rog…", "Vă rugăm să așteptați până când cererea dvs. este verificată…"}},
    {"ru", {"Секундочку…", "Пожалуйста, подождите, пока ваш запрос будет проверен…"}},
    {"sv", {"Ett ögonblick bara…", "Vänligen vänta medan din förfrågan verifieras…"}},
    {"tr", {"Bir dakika lütfen…", "Lütfen isteğiniz doğrulanırken bekleyin…"}},
    {"ua", {"Хвилинку…", "Зачекайте, будь-ласка, поки ваш запит буде перевірено…"}},
    {"uk", {"Хвилинку…", "Зачекайте, будь-ласка, поки ваш запит буде перевірено…"}},
    {"cs", {"Moment, prosím...", "Počkejte prosím, než bude váš požadavek ověřen..."}},
    {"sk", {"Moment, prosím...", "Počkajte prosím, kým sa overí vaša žiadosť..."}},
    {"zh", {"请稍候…", "正在验证您的请求，请稍候…"}},
    {"cn", {"请稍候…", "正在验证您的请求，请稍候…"}},
    {"ja", {"少々お待ちください…", "リクエストが確認されるまでお待ちください…"}},
};

// The position in this array is the slot number, and the values given to Render are indexed by it.
// Reordering the names therefore means reordering the values at every caller.
constexpr std::array<std::string_view, kSlotCount> kPlaceholders = {
    "_index_title_",  "_index_message_", "_west_token_",  "_east_token_", "_form_div_id_",
    "_validate_arg_", "_validate_path_", "_payload_arg_", "_payload_id_", "_payload_",
    "_form_id_",      "_check_id_",      "_time_stamp_",  "_checks_arg_", "_cookie_ttl_",
};

// Upper bound on the length CompileTemplate looks at, both underscores included. The longest names
// now have 15 characters; one longer than 20 would never be matched.
constexpr size_t kMaxPlaceholder = 20;

int SlotOf(std::string_view word) {
  for (size_t i = 0; i < kPlaceholders.size(); ++i) {
    if (kPlaceholders[i] == word) return static_cast<int>(i);
  }
  return -1;
}

bool IsLowerAscii(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

const LocaleFragment& Lang(std::string_view code) {
  for (const auto& l : kLocales) {
    if (l.code == code) return l.text;
  }
  return kLocales[0].text;
}

// Takes the first language in header order that has a table entry; quality weights are not read.
// For "xx-de,es" the first item yields "xx", which is unknown, so "de" is not tried and the result
// is "es". Upper-case letters are not folded: "DE" alone gives "en".
std::string_view GetLang(std::string_view header) {
  if (header.empty()) return "en";
  while (true) {
    const size_t comma = header.find(',');
    const std::string_view item = header.substr(0, comma);
    // Only the leftmost pair of lower-case letters of an item is tried.
    for (size_t i = 0; i + 1 < item.size(); ++i) {
      if (IsLowerAscii(item[i]) && IsLowerAscii(item[i + 1])) {
        const std::string_view code = item.substr(i, 2);
        for (const auto& l : kLocales) {
          // Returns the table's own view, not the slice of the header, so the result stays valid
          // after the header is gone.
          if (l.code == code) return l.code;
        }
        break;
      }
    }
    if (comma == std::string_view::npos) return "en";
    header.remove_prefix(comma + 1);
  }
}

// Writes a number as a JavaScript expression made of brackets, signs and parentheses. In it `+[]`
// is 0, `!+[]` is true and each further `!![]` adds 1. For 42 the parts are the number 4 and the
// text "2"; adding them gives "42", and the leading plus turns that back into the number 42.
std::string GenToken(uint32_t n) {
  static constexpr std::string_view kDigit[] = {
      "+![]",
      "+!+[]",
      "+!+[]+!![]",
      "+!+[]+!![]+!![]",
      "+!+[]+!![]+!![]+!![]",
      "+!+[]+!![]+!![]+!![]+!![]",
      "+!+[]+!![]+!![]+!![]+!![]+!![]",
      "+!+[]+!![]+!![]+!![]+!![]+!![]+!![]",
      "+!+[]+!![]+!![]+!![]+!![]+!![]+!![]+!![]",
      "+!+[]+!![]+!![]+!![]+!![]+!![]+!![]+!![]+!![]",
  };
  const std::string digits = std::to_string(n);
  std::string out = "+(";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0) out += '+';
    out += '(';
    out += kDigit[digits[i] - '0'];
    // An odd position turns the digit into text, so that the digits join as a decimal string.
    if (i % 2 == 1) out += "+[]";
    out += ')';
  }
  out += ')';
  return out;
}

// Cuts the template into literals, each followed by a slot. For "a_payload_id_b" the scan from the
// right meets "_payload_id_" before "_payload_", giving the segment {0, 1, 8} and the closing
// segment {13, 1, -1}, with 2 literal bytes.
CompiledTemplate CompileTemplate(std::string_view tpl) {
  CompiledTemplate out;
  size_t pos = 0, literal_start = 0;
  while (true) {
    const size_t c = tpl.find('_', pos);
    if (c == std::string_view::npos) break;
    int slot = -1;
    size_t end = 0;
    // The longest placeholder that starts here wins.
    for (size_t i = std::min(tpl.size(), c + kMaxPlaceholder) - 1; i > c; --i) {
      if (tpl[i] != '_') continue;
      slot = SlotOf(tpl.substr(c, i - c + 1));
      if (slot >= 0) {
        end = i;
        break;
      }
    }
    if (slot < 0) {
      // Only the search position moves on, not the literal's start, so an underscore that opens no
      // placeholder remains part of the text. In "__payload_" the first underscore is kept and the
      // second begins the match.
      pos = c + 1;
      continue;
    }
    out.segments.push_back({literal_start, c - literal_start, slot});
    out.literal_bytes += c - literal_start;
    pos = literal_start = end + 1;
  }
  // Added even when nothing is left over, so an empty template still has one segment.
  out.segments.push_back({literal_start, tpl.size() - literal_start, -1});
  out.literal_bytes += tpl.size() - literal_start;
  return out;
}

// `compiled` must come from this same `tpl`, as the segments hold offsets into it and not text.
// Values are inserted as they are and not scanned again, so a placeholder name inside a value
// stays plain text.
std::string Render(std::string_view tpl, const CompiledTemplate& compiled,
                   const std::array<std::string_view, kSlotCount>& values) {
  // The exact length is summed first, so that the appends below need no reallocation.
  size_t size = compiled.literal_bytes;
  for (const auto& s : compiled.segments) {
    if (s.slot >= 0) size += values[static_cast<size_t>(s.slot)].size();
  }
  std::string out;
  out.reserve(size);
  for (const auto& s : compiled.segments) {
    out.append(tpl.substr(s.offset, s.length));
    if (s.slot >= 0) out.append(values[static_cast<size_t>(s.slot)]);
  }
  return out;
}

// Compiles on every call, which suits a single use; a template rendered repeatedly is better
// compiled once. Missing values leave their slots empty, and those beyond the fifteenth are
// ignored.
std::string ReplaceTpl(std::string_view tpl, const std::vector<std::string>& values) {
  std::array<std::string_view, kSlotCount> v{};
  for (size_t i = 0; i < kSlotCount && i < values.size(); ++i) v[i] = values[i];
  return Render(tpl, CompileTemplate(tpl), v);
}

}  // namespace vigil::splash
