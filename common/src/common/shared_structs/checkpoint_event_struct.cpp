/*
 * Decodes a checkpoint event from a delivery body, reads its attributes as one of two typed views,
 * and turns the event into a Discord message. GenericOtelEventPayload::deserialize reads raw text
 * with the strict text reader, while the attribute views read an already parsed
 * boost::json::value. In each reader, a field's position in its table is the index the reader
 * passes to the switch that fills the member. to_discord_message tries the intent engine view
 * first and the deposit indexer view second.
 */
#include "common/shared_structs/checkpoint_event_struct.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "common/helpers/explorer_helpers.hpp"
#include "common/json/text_reader.hpp"
#include "common/json/value_reader.hpp"
#include "common/url_encoding.hpp"
#include "zorvane_ledger_common/chain_id.hpp"

namespace common::shared_structs::checkpoint_event_struct {

namespace {

namespace strict = common::json::strict;
using common::json::strict::RecordField;
using discord_message::DiscordEmbedFields;
using discord_message::DiscordEmbeds;
using discord_message::DiscordMessage;
using zorvane_ledger_common::chain_id::ChainId;

// Positions here are cast to and from EventPayloadPublishingSource by read_source and fmt, so this
// order must follow the enum's.
constexpr std::array<std::string_view, 3> kSourceNames = {"IntentEngine", "DepositIndexer",
                                                          "VeltraProgramIndexer"};
// deserialize_event_intent casts the matched position to EventIntent, so this order must follow
// the enum's.
constexpr std::array<std::string_view, 4> kIntentNames = {"Swap", "Withdrawal", "Claim", "Sweep"};

// Each entry's position is the index the deserialize callback switches on, and a true second
// member marks the field optional. Reordering the table means changing the switch too.
constexpr std::array<RecordField, 9> kPayloadFields = {{
    {"event_payload_publishing_source"},
    {"span_id"},
    {"parent_span_id", true},
    {"started_at_ms"},
    {"ended_at_ms"},
    {"name"},
    {"error", true},
    {"is_trace_terminating"},
    {"attributes", true},
}};

// Positions 0 to 6 match the switch in MinimalIntentEngineEventAttributes::deserialize; only the
// two hashes are optional.
constexpr std::array<RecordField, 7> kIntentFields = {{
    {"request_account_address"},
    {"intent"},
    {"done_by"},
    {"employee_id"},
    {"veltra_tx_hash", true},
    {"external_chain_tx_hash", true},
    {"external_chain_id"},
}};

// Every deposit field is required; positions match the switch in
// DepositIndexerEventAttributes::deserialize.
constexpr std::array<RecordField, 9> kDepositFields = {{
    {"external_chain_tx_hash"},
    {"external_chain_id"},
    {"done_by"},
    {"employee_id"},
    {"veltra_user_pubkey"},
    {"veltra_mint"},
    {"external_chain_deposit_address"},
    {"external_mint_address"},
    {"amount"},
}};

constexpr std::uint64_t kU32Max = 0xFFFF'FFFF;

// read_unsigned caps the number at kU32Max, so the narrowing cast keeps every bit; on failure the
// target is left untouched.
Result<void> assign_u32(std::uint32_t& target, const boost::json::value& value) {
    auto n = strict::read_unsigned(value, kU32Max);
    if (!n) return std::move(n).error();
    target = static_cast<std::uint32_t>(n.value());
    return {};
}

// On a failed read, out keeps its previous value and false goes back to the record reader.
bool read_source(strict::TextReader& reader, EventPayloadPublishingSource& out) {
    std::size_t index = 0;
    if (!reader.read_unit_variant(kSourceNames, index)) return false;
    out = static_cast<EventPayloadPublishingSource>(index);
    return true;
}

// ------------------------------------------------------------ Discord message

// "2025-03-07 9:05:03.25 +00:00:00": hour without leading zero, fraction the
// nine-digit nanoseconds stripped of trailing zeros (at least one digit).
std::string format_content_time(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    // Worked case: 9:05:03.25 into a day gives in_day = 32,703,250,000,000 ns, so h = 9, m = 5, s
    // = 3 and frac = 250,000,000.
    const auto ns_since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
    // floor rounds toward the earlier day, so in_day stays non-negative before 1970. One
    // nanosecond before the epoch is 1969-12-31 with in_day 24h minus 1 ns, printed
    // 23:59:59.999999999.
    const sys_days day = floor<days>(sys_time<nanoseconds>(ns_since_epoch));
    const year_month_day ymd(day);
    const nanoseconds in_day = ns_since_epoch - day.time_since_epoch();  // 0 .. 24h, also before 1970
    const auto h = duration_cast<hours>(in_day);
    const auto m = duration_cast<minutes>(in_day - h);
    const auto s = duration_cast<seconds>(in_day - h - m);
    const auto frac = (in_day - h - m - s).count();

    char digits[9];
    auto rest = static_cast<unsigned long long>(frac);  // 0 .. 999999999
    // Fills all nine digits from the right with leading zeros, so 250,000,000 becomes 250000000
    // and the loop below trims it to 25. A zero fraction stops at one digit and prints .0.
    for (int i = 8; i >= 0; --i, rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
    std::size_t len = 9;
    while (len > 1 && digits[len - 1] == '0') --len;

    char text[96];
    // %.*s prints only len characters of the unterminated digits buffer, and %lld gives the hour
    // without a leading zero, as in 9:05:03.25.
    const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u %lld:%02lld:%02lld.%.*s +00:00:00",
                                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), static_cast<long long>(h.count()),
                                static_cast<long long>(m.count()), static_cast<long long>(s.count()),
                                static_cast<int>(len), digits);
    return std::string(text, static_cast<std::size_t>(n));
}

using common::helpers::explorer_helpers::trace_url;
using common::url_encoding::percent_encode;

// The two percent-encoded RPC addresses are computed once, on the first call. Any network other
// than "mainnet" gets the devnet address. The hash is appended unencoded after the explorer base.
std::string veltra_explorer_link(std::string_view tx_hash, std::string_view network) {
    namespace links = common::helpers::explorer_helpers;
    static const std::string mainnet_rpc = percent_encode(links::VELTRA_MAINNET_RPC_URL);
    static const std::string devnet_rpc = percent_encode(links::VELTRA_DEVNET_RPC_URL);
    std::string link(links::VELTRA_EXPLORER_TX_BASE_URL);
    link += tx_hash;
    link += "?cluster=custom&customUrl=";
    link += network == "mainnet" ? mainnet_rpc : devnet_rpc;
    return link;
}

// The per-chain explorer field, when the chain has an EXPLORER_MAP entry.
void add_chain_link(std::vector<DiscordEmbedFields>& fields, ChainId chain, std::string_view tx_hash) {
    // Unsupported chains and chains without a map entry add no field. Otherwise the field is named
    // "<chain> tx-hash" and holds the map's base, a slash and the hash, shown full width.
    if (chain == ChainId::NotSupported) return;
    const auto& map = common::helpers::explorer_helpers::EXPLORER_MAP();
    const auto it = map.find(chain);
    if (it == map.end()) return;
    std::string link = it->second;
    link += '/';
    link += tx_hash;
    fields.push_back(
        {std::string(zorvane_ledger_common::chain_id::fmt(chain)) + " tx-hash", std::move(link), false});
}

// ended 1500 and started 1000 give "500"; an end before the start gives a negative number.
std::string duration_text(std::int64_t started_at_ms, std::int64_t ended_at_ms) {
    // Wraps modulo 2^64 instead of overflowing.
    const auto diff = static_cast<std::int64_t>(static_cast<std::uint64_t>(ended_at_ms) -
                                                static_cast<std::uint64_t>(started_at_ms));
    return std::to_string(diff);
}

}  // namespace

// A value outside the three enumerators gives an empty view instead of reading past the table.
std::string_view fmt(EventPayloadPublishingSource source) noexcept {
    const auto i = static_cast<std::size_t>(source);
    return i < kSourceNames.size() ? kSourceNames[i] : std::string_view{};
}

std::string to_string(EventIntent intent) {
    switch (intent) {
        case EventIntent::Swap:
            return "swap";
        case EventIntent::Withdrawal:
            return "withdrawal";
        case EventIntent::Claim:
            return "claim";
        case EventIntent::Sweep:
            return "sweep";
    }
    return {};
}

Result<EventIntent> deserialize_event_intent(const boost::json::value& value) {
    auto index = strict::read_unit_variant(value, kIntentNames);
    if (!index) return std::move(index).error();
    return static_cast<EventIntent>(index.value());
}

Result<GenericOtelEventPayload> GenericOtelEventPayload::deserialize(std::string_view bytes) {
    GenericOtelEventPayload out;
    // The callback receives each field's position in kPayloadFields and returns false when the
    // value does not parse. The default branch is position 8, attributes, which is kept as any
    // JSON value.
    auto read = strict::read_record(bytes, "struct GenericOtelEventPayload", kPayloadFields,
                                    [&out](std::size_t index, strict::TextReader& r) -> bool {
                                        switch (index) {
                                            case 0:
                                                return read_source(r, out.event_payload_publishing_source);
                                            case 1:
                                                return r.read_text(out.span_id);
                                            case 2:
                                                return r.read_optional_text(out.parent_span_id);
                                            case 3:
                                                return r.read_int64(out.started_at_ms);
                                            case 4:
                                                return r.read_int64(out.ended_at_ms);
                                            case 5:
                                                return r.read_text(out.name);
                                            case 6:
                                                return r.read_optional_text(out.error);
                                            case 7:
                                                return r.read_bool(out.is_trace_terminating);
                                            default:
                                                return r.read_optional_value(out.attributes);
                                        }
                                    });
    if (!read) return std::move(read).error();
    return out;
}

Result<MinimalIntentEngineEventAttributes> MinimalIntentEngineEventAttributes::deserialize(
    const boost::json::value& value) {
    MinimalIntentEngineEventAttributes out;
    // Reads an already parsed value. employee_id and external_chain_id go through assign_u32, so a
    // number above kU32Max fails the whole view.
    auto read = strict::read_record(
        value, "struct MinimalIntentEngineEventAttributes", kIntentFields,
        [&out](std::size_t index, const boost::json::value& v) -> Result<void> {
            switch (index) {
                case 0:
                    return strict::assign(out.request_account_address, strict::read_text(v));
                case 1:
                    return strict::assign(out.intent, deserialize_event_intent(v));
                case 2:
                    return strict::assign(out.done_by, strict::read_text(v));
                case 3:
                    return assign_u32(out.employee_id, v);
                case 4:
                    return strict::assign(out.veltra_tx_hash, strict::read_optional_text(v));
                case 5:
                    return strict::assign(out.external_chain_tx_hash, strict::read_optional_text(v));
                default:
                    return assign_u32(out.external_chain_id, v);
            }
        });
    if (!read) return std::move(read).error();
    return out;
}

// The parts are joined with no separator: address "abc" with Swap hashes the text "abcswap".
std::string MinimalIntentEngineEventAttributes::trace_id() const {
    return md5_hex(request_account_address + to_string(intent));
}

Result<DepositIndexerEventAttributes> DepositIndexerEventAttributes::deserialize(
    const boost::json::value& value) {
    DepositIndexerEventAttributes out;
    auto read = strict::read_record(
        value, "struct DepositIndexerEventAttributes", kDepositFields,
        [&out](std::size_t index, const boost::json::value& v) -> Result<void> {
            switch (index) {
                case 0:
                    return strict::assign(out.external_chain_tx_hash, strict::read_text(v));
                case 1:
                    return assign_u32(out.external_chain_id, v);
                case 2:
                    return strict::assign(out.done_by, strict::read_text(v));
                case 3:
                    return assign_u32(out.employee_id, v);
                case 4:
                    return strict::assign(out.veltra_user_pubkey, strict::read_text(v));
                case 5:
                    return strict::assign(out.veltra_mint, strict::read_text(v));
                case 6:
                    return strict::assign(out.external_chain_deposit_address, strict::read_text(v));
                case 7:
                    return strict::assign(out.external_mint_address, strict::read_text(v));
                default:
                    return strict::assign(out.amount, strict::read_text(v));
            }
        });
    if (!read) return std::move(read).error();
    return out;
}

// The decimal chain id follows the hash directly: "0xab" with 56 hashes "0xab56".
std::string DepositIndexerEventAttributes::trace_id() const {
    return md5_hex(external_chain_tx_hash + std::to_string(external_chain_id));
}

std::string md5_hex(std::string_view bytes) {
    // Fetched once: an explicit fetch spares the per-call provider lookup.
    static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest is the one-shot digest. A size other than 16 counts as a failure, since the hex
    // loop below reads exactly 16 bytes.
    if (md5 == nullptr || EVP_Digest(bytes.data(), bytes.size(), digest, &size, md5, nullptr) != 1 ||
        size != 16) {
        // Only an OpenSSL configured without MD5 (FIPS-only) gets here.
        throw std::runtime_error("MD5 digest unavailable from OpenSSL");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(32, '\0');
    for (std::size_t i = 0; i < 16; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return hex;
}

std::optional<std::pair<DiscordMessage, bool>> GenericOtelEventPayload::to_discord_message(
    std::string_view network) const {
    // Passes the system clock; the overload below takes any Clock, so a test can fix the time
    // shown in message.content.
    return to_discord_message(network, &std::chrono::system_clock::now);
}

std::optional<std::pair<DiscordMessage, bool>> GenericOtelEventPayload::to_discord_message(
    std::string_view network, Clock clock) const {
    // Without attributes there is nothing to read a view from, so no message is built.
    if (!attributes) return std::nullopt;
    DiscordMessage message;
    message.content = format_content_time(clock());
    message.username = std::string(fmt(event_payload_publishing_source));

    // A present error picks the first colour for whichever embed is built; the Error field is
    // added only in that case as well.
    const std::uint64_t color = error ? 16711680 : 3066993;
    auto chain_field = [](ChainId chain, std::vector<DiscordEmbedFields>& fields) {
        if (chain != ChainId::NotSupported) {
            fields.push_back({"Chain", std::string(zorvane_ledger_common::chain_id::fmt(chain)), true});
        }
    };
    auto error_field = [this](std::vector<DiscordEmbedFields>& fields) {
        if (error) fields.push_back({"Error", *error, false});
    };

    // The intent view is tried first, so attributes that satisfy both views give the intent
    // message. The readers skip unknown keys, which lets such overlap happen.
    if (auto intent = MinimalIntentEngineEventAttributes::deserialize(*attributes)) {
        const auto& view = intent.value();
        const ChainId chain = zorvane_ledger_common::chain_id::from_number(view.external_chain_id);
        std::vector<DiscordEmbedFields> fields;
        // Ten is the most fields this branch adds: chain, intent, name, time, spacer, address,
        // trace, error, Veltra link and chain link.
        fields.reserve(10);
        chain_field(chain, fields);
        fields.push_back({"Intent", to_string(view.intent), true});
        fields.push_back({"Event Name", name, true});
        fields.push_back({"Execution Time (ms)", duration_text(started_at_ms, ended_at_ms), true});
        // An unnamed full-width field holding two newlines, separating the inline row from the
        // full-width details.
        fields.push_back({"", "\n\n", false});
        fields.push_back({"Request Account Address", view.request_account_address, false});
        fields.push_back({"Trace URL", trace_url(view.trace_id(), network), false});
        error_field(fields);
        if (view.veltra_tx_hash) {
            fields.push_back({"Veltra Explorer", veltra_explorer_link(*view.veltra_tx_hash, network), false});
        }
        // The external link needs both the optional hash and a chain with an explorer entry.
        if (view.external_chain_tx_hash) add_chain_link(fields, chain, *view.external_chain_tx_hash);
        message.embeds.push_back({"Intent Engine Execution Details", std::move(fields), color});
        return std::pair{std::move(message), false};
    }

    // Reached only when the intent view failed; that error is dropped, and a failure here as well
    // ends in no message.
    if (auto deposit = DepositIndexerEventAttributes::deserialize(*attributes)) {
        const auto& view = deposit.value();
        const ChainId chain = zorvane_ledger_common::chain_id::from_number(view.external_chain_id);
        std::vector<DiscordEmbedFields> fields;
        fields.reserve(10);
        chain_field(chain, fields);
        fields.push_back({"Event Name", name, true});
        fields.push_back({"Execution Time (ms)", duration_text(started_at_ms, ended_at_ms), true});
        fields.push_back({"", "\n\n", false});
        fields.push_back({"Deposited Token Address", view.external_mint_address, false});
        fields.push_back({"Amount", view.amount, false});
        fields.push_back({"Veltra User Pubkey", view.veltra_user_pubkey, false});
        fields.push_back({"Trace URL", trace_url(view.trace_id(), network), false});
        error_field(fields);
        // The hash is required here, so the chain link is skipped only for an unsupported chain or
        // one missing from EXPLORER_MAP.
        add_chain_link(fields, chain, view.external_chain_tx_hash);
        message.embeds.push_back({"Deposit Details", std::move(fields), color});
        return std::pair{std::move(message), true};
    }

    return std::nullopt;
}

}  // namespace common::shared_structs::checkpoint_event_struct
