/*
 * Decodes a DataEnvelope from a parsed JSON value with the strict value readers: an account list
 * of strings, the transaction id, a nested instruction, the program id and ix_data as a byte list.
 * The instruction has two levels. The outer name picks Bridge or Minter, and its data is read
 * either as a bridge instruction, which may carry a 64-bit number, or as a unit minter variant.
 * Matched positions in each name table are cast to the enum, so each table's order must follow its
 * enum's.
 */
#include "common/shared_structs/data_enevelope.hpp"

#include <array>
#include <string_view>

#include "common/json/value_reader.hpp"

namespace common::shared_structs::data_enevelope {

namespace {

namespace strict = common::json::strict;

// Positions are cast to DataBridgeInstructions::Kind, so this order must follow the enum's;
// Deposit is the kind is_bridge_deposit checks for.
constexpr std::array<std::string_view, 10> kBridgeNames = {
    "RequestSwap",          "CompleteSwap",      "ClaimFailedRequest", "Deposit",
    "UpdateDepositRequest", "RequestWithdrawal", "CompleteWithdrawal", "UpdateChainConfig",
    "UpdateChainStatus",    "ResetChainConfig",
};
constexpr std::array<std::string_view, 7> kMinterNames = {
    "AddChainMetadata",
    "InitMint",
    "Mint",
    "UpdateWhitelistedDepositMint",
    "WhitelistDepositMint",
    "CreateUnifiedMintMap",
    "AccountBurnedAmount",
};
constexpr std::array<std::string_view, 2> kInstructionNames = {"Bridge", "Minter"};

constexpr std::array<strict::RecordField, 5> kEnvelopeFields = {{
    {"accounts"},
    {"veltra_tx_id"},
    {"instructions"},
    {"program_id"},
    {"ix_data"},
}};

// The four kinds listed take no data; every other bridge kind must carry an unsigned number.
bool carries_number(DataBridgeInstructions::Kind kind) noexcept {
    using K = DataBridgeInstructions::Kind;
    switch (kind) {
        case K::ClaimFailedRequest:
        case K::UpdateChainConfig:
        case K::UpdateChainStatus:
        case K::ResetChainConfig:
            return false;
        default:
            return true;
    }
}

// A non-array fails with "a sequence" as the expected type, and the first element that is not text
// ends the read with its error.
Result<std::vector<std::string>> read_accounts(const boost::json::value& value) {
    const auto* arr = value.if_array();
    if (arr == nullptr) return strict::invalid_type(value, "a sequence");
    std::vector<std::string> out;
    out.reserve(arr->size());
    for (const auto& element : *arr) {
        auto text = strict::read_text(element);
        if (!text) return std::move(text).error();
        out.push_back(std::move(text).value());
    }
    return out;
}

// Each element must be an integer from 0 to 255, so [1, 256] fails at the second element.
Result<std::vector<std::uint8_t>> read_bytes(const boost::json::value& value) {
    const auto* arr = value.if_array();
    if (arr == nullptr) return strict::invalid_type(value, "a sequence");
    std::vector<std::uint8_t> out;
    out.reserve(arr->size());
    for (const auto& element : *arr) {
        auto b = strict::read_unsigned(element, 255);
        if (!b) return std::move(b).error();
        out.push_back(static_cast<std::uint8_t>(b.value()));
    }
    return out;
}

}  // namespace

Result<DataBridgeInstructions> DataBridgeInstructions::deserialize(const boost::json::value& value) {
    auto variant = strict::read_variant(value, kBridgeNames);
    if (!variant) return std::move(variant).error();
    const auto kind = static_cast<DataBridgeInstructions::Kind>(variant->index);
    const boost::json::value* data = variant->data;
    // Unit kinds accept missing or null data and store number 0, so "ClaimFailedRequest" and
    // {"ClaimFailedRequest": null} read the same way. Any other payload is an error.
    if (!carries_number(kind)) {
        if (data != nullptr && !data->is_null()) return strict::invalid_type(*data, "unit variant");
        return DataBridgeInstructions{kind, 0};
    }
    // A number kind with no data fails; {"Deposit": 42} reads as kind Deposit with number 42,
    // bounded only by UINT64_MAX.
    if (data == nullptr) return strict::unit_variant_without_data();
    auto number = strict::read_unsigned(*data, UINT64_MAX);
    if (!number) return std::move(number).error();
    return DataBridgeInstructions{kind, number.value()};
}

Result<DataMinterInstructions> deserialize_data_minter_instructions(const boost::json::value& value) {
    auto index = strict::read_unit_variant(value, kMinterNames);
    if (!index) return std::move(index).error();
    return static_cast<DataMinterInstructions>(index.value());
}

Result<DataInstructions> DataInstructions::deserialize(const boost::json::value& value) {
    auto variant = strict::read_variant(value, kInstructionNames);
    if (!variant) return std::move(variant).error();
    // Both outer variants need data; index 0 is Bridge and any other index is Minter.
    if (variant->data == nullptr) return strict::unit_variant_without_data();
    if (variant->index == 0) {
        auto bridge = DataBridgeInstructions::deserialize(*variant->data);
        if (!bridge) return std::move(bridge).error();
        return DataInstructions{bridge.value()};
    }
    auto minter = deserialize_data_minter_instructions(*variant->data);
    if (!minter) return std::move(minter).error();
    return DataInstructions{minter.value()};
}

bool DataInstructions::is_bridge_deposit() const noexcept {
    const auto* bridge = std::get_if<DataBridgeInstructions>(&value);
    return bridge != nullptr && bridge->kind == DataBridgeInstructions::Kind::Deposit;
}

// Fields fill in kEnvelopeFields order and none is optional. A field that fails makes the whole
// read fail, and the partly filled envelope is discarded.
Result<DataEnvelope> DataEnvelope::deserialize(const boost::json::value& value) {
    DataEnvelope out;
    auto read = strict::read_record(value, "struct DataEnvelope", kEnvelopeFields,
                                    [&out](std::size_t index, const boost::json::value& v) -> Result<void> {
                                        switch (index) {
                                            case 0:
                                                return strict::assign(out.accounts, read_accounts(v));
                                            case 1:
                                                return strict::assign(out.veltra_tx_id, strict::read_text(v));
                                            case 2:
                                                return strict::assign(out.instructions,
                                                                      DataInstructions::deserialize(v));
                                            case 3:
                                                return strict::assign(out.program_id, strict::read_text(v));
                                            default:
                                                return strict::assign(out.ix_data, read_bytes(v));
                                        }
                                    });
    if (!read) return std::move(read).error();
    return out;
}

}  // namespace common::shared_structs::data_enevelope
