// libFuzzer target of the ClickHouse reply reader: every input is a reply
// body as the server (or a proxy in front of it) might send it.
//
// Beyond "no crash, no leak, no undefined behaviour" it checks that
//   - decompressing never allocates more than 255 times the body's size, and
//     a decoded text is no longer than that either;
//   - decoding is framing-exact: a body repeated twice decodes to the text
//     repeated twice, and a body cut short by one byte does not decode;
//   - any text framed as one LZ4 block of the compressor's output decodes to
//     itself (the reader accepts what the compressor writes);
//   - the reply text is the decoded text, or the body itself;
//   - the server exception found is the first place in the text where
//     "Code: ", digits and one of the two exception forms begin, up to the
//     end of the text without trailing whitespace, and nothing is found when
//     there is no such place;
//   - an insert succeeds exactly for status 200 without an exception, and
//     its error message is the status with the server's text, or the
//     exception.
#include <lz4.h>
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "vigilor/clickhouse_client/detail/reply.hpp"
#include "require.hpp"

namespace {

namespace reply = vigilor::clickhouse_client::detail;

using fuzz_support::require;

// The largest single allocation of this thread while `measuring` is set.
thread_local bool measuring = false;
thread_local std::size_t largest_allocation = 0;

void on_malloc(const volatile void*, std::size_t size) {
    if (measuring && size > largest_allocation) largest_allocation = size;
}

void on_free(const volatile void*) {}

std::optional<std::string> measured_decompress(std::string_view body, std::size_t& largest) {
    largest_allocation = 0;
    measuring = true;
    auto text = reply::decompress(body);
    measuring = false;
    largest = largest_allocation;
    return text;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

// `text` as one block of LZ4 output with a zero checksum.
std::string lz4_block(std::string_view text) {
    std::string data(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(text.size()))), '\0');
    const int n = LZ4_compress_default(text.data(), data.data(), static_cast<int>(text.size()),
                                       static_cast<int>(data.size()));
    require(n > 0, "LZ4 compresses the text");
    data.resize(static_cast<std::size_t>(n));
    std::string out(16, '\0');
    out += '\x82';
    put_u32(out, static_cast<std::uint32_t>(data.size() + 9));
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    return out + data;
}

bool is_trailing_space(char c) {
    return c == '\n' || c == '\r' || c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_trailing_space(s.back())) s.remove_suffix(1);
    return s;
}

// Whether a server exception begins at `at`.
bool exception_at(std::string_view text, std::size_t at) {
    std::string_view rest = text.substr(at);
    if (!rest.starts_with("Code: ")) return false;
    rest.remove_prefix(6);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return false;
    rest.remove_prefix(digits);
    return rest.starts_with(", e.displayText() = ") || rest.starts_with(". DB::Exception");
}

std::optional<std::string_view> expected_exception(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (exception_at(text, at)) return trimmed(text.substr(at));
    }
    return std::nullopt;
}

void check_insert(long status, std::string_view body, const std::string& text) {
    const auto result = reply::check_insert_reply(status, body);
    const auto exception = expected_exception(text);
    if (status == 200 && !exception) {
        require(result.ok(), "a 200 reply without an exception is a success");
        return;
    }
    require(!result.ok(), "any other reply is a failure");
    std::string message;
    if (status != 200) {
        message = "ClickHouse replied with status " + std::to_string(status);
        if (!trimmed(text).empty()) message += ": " + std::string(trimmed(text));
    } else {
        message = "ClickHouse reported an exception: " + std::string(*exception);
    }
    require(result.error().message() == message, "the error message carries the status or the exception");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    std::size_t largest = 0;
    const auto text = measured_decompress(body, largest);
    require(largest <= 255 * size, "decompress allocates at most 255 times the body's size");
    if (text) {
        require(text->size() <= 255 * size, "a decoded text is at most 255 times the body's size");
        const std::string twice(std::string(body) + std::string(body));
        require(reply::decompress(twice) == *text + *text, "a body repeated decodes to its text repeated");
        if (size > 0) require(!reply::decompress(body.substr(0, size - 1)), "a cut body does not decode");
    }
    require(reply::decompress(lz4_block(body)) == std::string(body), "compressor output decodes");

    const std::string reply_text = reply::reply_text(body);
    require(reply_text == (text ? *text : std::string(body)),
            "the reply text is the decoded text or the body");

    const auto exception = reply::find_exception(reply_text);
    const auto expected = expected_exception(reply_text);
    require(exception.has_value() == expected.has_value(), "an exception is found exactly when there is one");
    if (exception) {
        require(exception->data() == expected->data() && exception->size() == expected->size(),
                "the exception found is the first, to the end of the text");
    }

    check_insert(200, body, reply_text);
    static constexpr long kStatuses[] = {500, 404, 401, 204, 0, -1};
    check_insert(kStatuses[size % std::size(kStatuses)], body, reply_text);
    return 0;
}
