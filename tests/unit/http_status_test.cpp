/*
 * Checks common::http::reason_phrase, which maps a status code to its standard phrase or gives
 * nullopt.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/status.hpp"

namespace {

TEST(HttpStatus, GivesTheStandardReasonPhraseOrNothing) {
    struct Case {
        long status;
        std::optional<std::string_view> phrase;
    };
    // Codes outside the usual range (0, -200, 1200) and unassigned ones inside it (306, 418, 599)
    // all give nullopt, never an empty phrase.
    const std::vector<Case> cases = {
        {100, "Continue"},
        {103, "Early Hints"},
        {200, "OK"},
        {226, "IM Used"},
        {308, "Permanent Redirect"},
        {413, "Content Too Large"},
        {422, "Unprocessable Content"},
        {451, "Unavailable For Legal Reasons"},
        {511, "Network Authentication Required"},
        {0, std::nullopt},
        {-200, std::nullopt},
        {306, std::nullopt},
        {418, std::nullopt},
        {599, std::nullopt},
        {1200, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(common::http::reason_phrase(c.status), c.phrase);
    }
}

}  // namespace
