// The consumed event, its enums, the typed attribute views of the intent
// engine and the deposit indexer, and the Discord message builder.
//
// Every reader follows one set of strict JSON rules: object form or array
// form (the fields' values in declaration order), exact case-sensitive keys,
// unknown keys skipped, a repeated field key an error, optional fields none
// when null or absent, unit enum variants as a string or a one-member object
// whose value is null. A failed read is a normal result carrying a message.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/shared_structs/discord_message.hpp"

namespace common::shared_structs::checkpoint_event_struct {

enum class EventPayloadPublishingSource { IntentEngine, DepositIndexer, VeltraProgramIndexer };

// The variant name: "IntentEngine", "DepositIndexer", "VeltraProgramIndexer".
[[nodiscard]] std::string_view fmt(EventPayloadPublishingSource source) noexcept;

enum class EventIntent { Swap, Withdrawal, Claim, Sweep };

// The lower-case text form: "swap", "withdrawal", "claim", "sweep".
[[nodiscard]] std::string to_string(EventIntent intent);

// Reads an EventIntent from a generic JSON value ("Swap" or {"Swap": null}).
[[nodiscard]] Result<EventIntent> deserialize_event_intent(const boost::json::value& value);

// The clock the Discord message builder reads; injectable for tests.
using Clock = std::chrono::system_clock::time_point (*)();

struct GenericOtelEventPayload {
    EventPayloadPublishingSource event_payload_publishing_source{};
    std::string span_id;
    std::optional<std::string> parent_span_id;
    std::int64_t started_at_ms = 0;
    std::int64_t ended_at_ms = 0;
    std::string name;
    std::optional<std::string> error;
    bool is_trace_terminating = false;
    // Any JSON value; none for null or an absent key. Objects keep their
    // members in first-occurrence order with the last value of a repeated key.
    std::optional<boost::json::value> attributes;

    // Reads one event from a delivery body: exactly one record, nothing but
    // whitespace around it, strict RFC 8259.
    [[nodiscard]] static Result<GenericOtelEventPayload> deserialize(std::string_view bytes);

    // The Discord summary of a finished trace, with `always_notify` (true for
    // a deposit message, false for an intent message); nothing when
    // `attributes` is absent or fits neither view.
    [[nodiscard]] std::optional<std::pair<discord_message::DiscordMessage, bool>> to_discord_message(
        std::string_view network) const;
    [[nodiscard]] std::optional<std::pair<discord_message::DiscordMessage, bool>> to_discord_message(
        std::string_view network, Clock clock) const;
};

struct MinimalIntentEngineEventAttributes {
    std::string request_account_address;
    EventIntent intent{};
    std::string done_by;
    std::uint32_t employee_id = 0;
    std::optional<std::string> veltra_tx_hash;
    std::optional<std::string> external_chain_tx_hash;
    std::uint32_t external_chain_id = 0;

    [[nodiscard]] static Result<MinimalIntentEngineEventAttributes> deserialize(
        const boost::json::value& value);
    // md5hex(request_account_address + to_string(intent)).
    [[nodiscard]] std::string trace_id() const;
};

struct DepositIndexerEventAttributes {
    std::string external_chain_tx_hash;
    std::uint32_t external_chain_id = 0;
    std::string done_by;
    std::uint32_t employee_id = 0;
    std::string veltra_user_pubkey;
    std::string veltra_mint;
    std::string external_chain_deposit_address;
    std::string external_mint_address;
    std::string amount;

    [[nodiscard]] static Result<DepositIndexerEventAttributes> deserialize(const boost::json::value& value);
    // md5hex(external_chain_tx_hash + decimal external_chain_id).
    [[nodiscard]] std::string trace_id() const;
};

// 32 lower-case hexadecimal digits of the MD5 digest of `bytes` (OpenSSL EVP).
// Throws std::runtime_error only when OpenSSL is configured without MD5.
[[nodiscard]] std::string md5_hex(std::string_view bytes);

}  // namespace common::shared_structs::checkpoint_event_struct
