#include "common/http/text_decoding.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <string>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace common::http {
namespace {

using utf8::kReplacement;

struct Encoding {
    // glibc's name of the set; null for the web's "replacement" encoding,
    // which turns any non-empty body into one U+FFFD.
    const char* iconv_name;
    // Bytes per code unit: an undecodable unit is dropped whole.
    std::size_t unit = 1;
    // windows-1252 leaves five bytes undefined; the web reads them as the C1
    // control of the same number where glibc refuses them.
    bool undefined_as_c1 = false;
};

constexpr Encoding kUtf8{"UTF-8"};
constexpr Encoding kUtf16Le{"UTF-16LE", 2};
constexpr Encoding kUtf16Be{"UTF-16BE", 2};

struct Labels {
    Encoding encoding;
    std::initializer_list<std::string_view> labels;
};

// The labels of the web's Encoding Standard, which browsers and most HTTP
// libraries share, each with the glibc set that decodes alike. A label that
// is not here means UTF-8: it is never handed to iconv_open, because glibc
// knows hundreds of names that no browser accepts (EBCDIC and UTF-7 among
// them, "" and "CHAR" for whatever the locale says, "//IGNORE" suffixes that
// change how it converts) and reads several web labels differently ("ascii"
// refuses every byte above 0x7F, "iso-8859-1" is not windows-1252, "utf-16"
// without a byte-order mark is big-endian). The monitor's reply alone must
// not decide which of them we load.
const Labels kLabels[] = {
    {kUtf8, {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {{"IBM866"}, {"866", "cp866", "csibm866", "ibm866"}},
    {{"ISO-8859-2"},
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987",
      "l2", "latin2"}},
    {{"ISO-8859-3"},
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988",
      "l3", "latin3"}},
    {{"ISO-8859-4"},
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988",
      "l4", "latin4"}},
    {{"ISO-8859-5"},
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {{"ISO-8859-6"},
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6",
      "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6",
      "iso_8859-6:1987"}},
    {{"ISO-8859-7"},
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7",
      "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    // ISO-8859-8-I differs from ISO-8859-8 only in how a browser lays the
    // text out, not in its characters.
    {{"ISO-8859-8"},
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8",
      "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i", "iso-8859-8-i", "logical"}},
    {{"ISO-8859-10"},
     {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {{"ISO-8859-13"}, {"iso-8859-13", "iso8859-13", "iso885913"}},
    {{"ISO-8859-14"}, {"iso-8859-14", "iso8859-14", "iso885914"}},
    {{"ISO-8859-15"}, {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {{"ISO-8859-16"}, {"iso-8859-16"}},
    {{"KOI8-R"}, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    // The web's KOI8-U has the Belarusian letters of glibc's KOI8-RU.
    {{"KOI8-RU"}, {"koi8-ru", "koi8-u"}},
    {{"MACINTOSH"}, {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {{"WINDOWS-874"}, {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {{"CP1250"}, {"cp1250", "windows-1250", "x-cp1250"}},
    {{"CP1251"}, {"cp1251", "windows-1251", "x-cp1251"}},
    {{"CP1252", 1, true},
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"}},
    {{"CP1253"}, {"cp1253", "windows-1253", "x-cp1253"}},
    {{"CP1254"},
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
      "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
    {{"CP1255"}, {"cp1255", "windows-1255", "x-cp1255"}},
    {{"CP1256"}, {"cp1256", "windows-1256", "x-cp1256"}},
    {{"CP1257"}, {"cp1257", "windows-1257", "x-cp1257"}},
    {{"CP1258"}, {"cp1258", "windows-1258", "x-cp1258"}},
    {{"MAC-CYRILLIC"}, {"x-mac-cyrillic", "x-mac-ukrainian"}},
    // The web decodes GBK as gb18030, its superset.
    {{"GB18030"},
     {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
      "x-gbk", "gb18030"}},
    {{"BIG5-HKSCS"}, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {{"EUC-JP"}, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {{"ISO-2022-JP"}, {"csiso2022jp", "iso-2022-jp"}},
    // Shift_JIS and EUC-KR as the web reads them: with Microsoft's
    // extensions, and 0x5C as the backslash.
    {{"CP932"},
     {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {{"CP949"},
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989",
      "ksc5601", "ksc_5601", "windows-949"}},
    {{nullptr},
     {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {kUtf16Be, {"unicodefffe", "utf-16be"}},
    {kUtf16Le, {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
};

// The blanks of the web's label rules: space, tab, LF, FF and CR.
std::string lower_trimmed(std::string_view s) {
    return ascii::to_lower(ascii::trim(s, " \t\r\n\f"));
}

// The `charset` parameter of a Content-Type value, unquoted, trimmed and
// lower-cased; empty when absent.
std::string charset_label(std::string_view content_type) {
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        content_type.remove_prefix(at + 1);
        const auto next = content_type.find(';');
        const std::string_view param = content_type.substr(0, next);
        const auto eq = param.find('=');
        if (eq != std::string_view::npos && lower_trimmed(param.substr(0, eq)) == "charset") {
            std::string value = lower_trimmed(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = lower_trimmed(std::string_view(value).substr(1, value.size() - 2));
            }
            return value;
        }
        at = next;
    }
    return {};
}

const Encoding& encoding_for(const std::string& label) {
    for (const auto& group : kLabels) {
        if (std::find(group.labels.begin(), group.labels.end(), label) != group.labels.end()) {
            return group.encoding;
        }
    }
    return kUtf8;
}

class Converter {
public:
    explicit Converter(const char* from) : cd_(::iconv_open("UTF-8", from)) {}
    ~Converter() {
        if (ok()) ::iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // iconv_open reports failure as (iconv_t)-1.
    [[nodiscard]] bool ok() const {
        return cd_ != reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
    }

    // Converts `in` into the buffer at `out`, advancing both as iconv(3)
    // does; gives 0 when all of `in` was converted, else iconv's errno.
    int convert(std::string_view& in, char*& out, std::size_t& out_left) {
        char* src = const_cast<char*>(in.data());  // iconv does not write to it
        std::size_t src_left = in.size();
        const std::size_t done = ::iconv(cd_, &src, &src_left, &out, &out_left);
        const int error = done == static_cast<std::size_t>(-1) ? errno : 0;
        in.remove_prefix(in.size() - src_left);
        return error;
    }

    void reset() { ::iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

private:
    iconv_t cd_;
};

// How many bytes to drop at an undecodable sequence at the start of `rest`:
// one, unless that byte opens a multi-byte sequence (fed alone to the
// converter, it asks for more) and the byte after it is not ASCII. Such a
// pair goes whole, as browsers drop it: its second byte is no text of its
// own, and read alone it could pass for the lead byte of another character.
// An ASCII second byte is kept, as the text that follows a stray lead byte.
std::size_t undecodable_length(const Encoding& encoding, std::unique_ptr<Converter>& probe,
                               std::string_view rest) {
    if (encoding.unit > 1) return std::min(encoding.unit, rest.size());
    if (rest.size() < 2 || static_cast<unsigned char>(rest[1]) < 0x80) return 1;
    if (!probe) probe = std::make_unique<Converter>(encoding.iconv_name);
    if (!probe->ok()) return 1;
    probe->reset();
    std::string_view lead = rest.substr(0, 1);
    char scratch[16];
    char* out = scratch;
    std::size_t out_left = sizeof scratch;
    return probe->convert(lead, out, out_left) == EINVAL ? 2 : 1;
}

std::string decode(const Encoding& encoding, std::string_view in) {
    if (!encoding.iconv_name) return in.empty() ? std::string() : std::string(kReplacement);
    std::string text;
    if (std::string_view(encoding.iconv_name) == kUtf8.iconv_name) {
        common::utf8::append_lossy(text, in);
        return text;
    }
    Converter converter(encoding.iconv_name);
    if (!converter.ok()) {
        // The system lacks this set's converter: read the body as UTF-8, as
        // for a label we do not know.
        common::utf8::append_lossy(text, in);
        return text;
    }
    std::unique_ptr<Converter> probe;
    text.reserve(in.size());
    char buffer[4096];
    for (;;) {
        char* out = buffer;
        std::size_t out_left = sizeof buffer;
        const int error = converter.convert(in, out, out_left);
        text.append(buffer, static_cast<std::size_t>(out - buffer));
        if (error == 0 || in.empty()) break;
        if (error == E2BIG) continue;
        if (error != EILSEQ) {
            // EINVAL: the body ends inside a sequence.
            text += kReplacement;
            break;
        }
        const auto byte = static_cast<unsigned char>(in.front());
        if (encoding.undefined_as_c1 && byte >= 0x80 && byte <= 0x9F) {
            common::utf8::append(text, byte);
            in.remove_prefix(1);
            continue;
        }
        text += kReplacement;
        in.remove_prefix(undecodable_length(encoding, probe, in));
    }
    return text;
}

}  // namespace

std::string decode_text(std::string_view body, const std::string* content_type) {
    const Encoding* encoding = content_type ? &encoding_for(charset_label(*content_type)) : &kUtf8;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") {
        encoding = &kUtf8;
        body.remove_prefix(3);
    } else if (body.substr(0, 2) == "\xFF\xFE") {
        encoding = &kUtf16Le;
        body.remove_prefix(2);
    } else if (body.substr(0, 2) == "\xFE\xFF") {
        encoding = &kUtf16Be;
        body.remove_prefix(2);
    }
    return decode(*encoding, body);
}

}  // namespace common::http
