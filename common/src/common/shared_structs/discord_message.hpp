// The Discord webhook body: a message with its embeds and their fields.
// Plain values, moved from the message builder through the Discord queue to
// the publisher. Each `serialize` writes the record as a JSON object whose
// keys are the field names in field order, every key always present.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace common::shared_structs::discord_message {

struct DiscordEmbedFields {
    std::string name;
    std::string value;
    bool inline_ = false;  // JSON key "inline"

    [[nodiscard]] boost::json::value serialize() const;
    bool operator==(const DiscordEmbedFields&) const = default;
};

struct DiscordEmbeds {
    std::string title;
    std::vector<DiscordEmbedFields> fields;
    std::uint64_t color = 0;

    [[nodiscard]] boost::json::value serialize() const;
    bool operator==(const DiscordEmbeds&) const = default;
};

struct DiscordMessage {
    std::string username;
    std::string content;
    std::vector<DiscordEmbeds> embeds;

    [[nodiscard]] boost::json::value serialize() const;
    // The compact JSON text of serialize(): the webhook request body.
    [[nodiscard]] std::string to_json() const;
    bool operator==(const DiscordMessage&) const = default;
};

}  // namespace common::shared_structs::discord_message
