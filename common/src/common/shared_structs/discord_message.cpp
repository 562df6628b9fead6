/*
 * Turns the Discord webhook records into boost::json trees. DiscordMessage::serialize nests each
 * embed's serialize, and each embed nests each of its fields' serialize. to_json then writes the
 * finished tree as compact text. Keys are emplaced in a fixed sequence per record, and
 * boost::json::object keeps insertion order, so the output key order follows the code below.
 */
#include "common/shared_structs/discord_message.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/json/compact_writer.hpp"

namespace common::shared_structs::discord_message {

boost::json::value DiscordEmbedFields::serialize() const {
    boost::json::object o;
    o.emplace("name", name);
    o.emplace("value", value);
    o.emplace("inline", inline_);
    return o;
}

boost::json::value DiscordEmbeds::serialize() const {
    boost::json::array list;
    // Reserving once per list avoids regrowth while each child's object is appended.
    list.reserve(fields.size());
    for (const auto& f : fields) list.push_back(f.serialize());
    boost::json::object o;
    o.emplace("title", title);
    // The list is moved into the object; it is not used afterwards.
    o.emplace("fields", std::move(list));
    o.emplace("color", color);
    return o;
}

boost::json::value DiscordMessage::serialize() const {
    boost::json::array list;
    list.reserve(embeds.size());
    for (const auto& e : embeds) list.push_back(e.serialize());
    boost::json::object o;
    o.emplace("username", username);
    o.emplace("content", content);
    o.emplace("embeds", std::move(list));
    return o;
}

std::string DiscordMessage::to_json() const {
    return common::json::to_compact(serialize());
}

}  // namespace common::shared_structs::discord_message
