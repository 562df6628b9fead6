// The program indexer's view of an event's attributes: one instruction of a
// platform-chain transaction. Read only, and only from a generic JSON value.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace common::shared_structs::data_enevelope {

struct DataBridgeInstructions {
    enum class Kind {
        RequestSwap,
        CompleteSwap,
        ClaimFailedRequest,
        Deposit,
        UpdateDepositRequest,
        RequestWithdrawal,
        CompleteWithdrawal,
        UpdateChainConfig,
        UpdateChainStatus,
        ResetChainConfig,
    };
    Kind kind{};
    std::uint64_t number = 0;  // carried by the six numbered variants, 0 otherwise

    [[nodiscard]] static Result<DataBridgeInstructions> deserialize(const boost::json::value& value);
};

enum class DataMinterInstructions {
    AddChainMetadata,
    InitMint,
    Mint,
    UpdateWhitelistedDepositMint,
    WhitelistDepositMint,
    CreateUnifiedMintMap,
    AccountBurnedAmount,
};

[[nodiscard]] Result<DataMinterInstructions> deserialize_data_minter_instructions(
    const boost::json::value& value);

// {"Bridge": DataBridgeInstructions} or {"Minter": DataMinterInstructions}.
struct DataInstructions {
    std::variant<DataBridgeInstructions, DataMinterInstructions> value;

    [[nodiscard]] static Result<DataInstructions> deserialize(const boost::json::value& value);
    [[nodiscard]] bool is_bridge_deposit() const noexcept;
};

struct DataEnvelope {
    std::vector<std::string> accounts;
    std::string veltra_tx_id;
    DataInstructions instructions;
    std::string program_id;
    std::vector<std::uint8_t> ix_data;

    [[nodiscard]] static Result<DataEnvelope> deserialize(const boost::json::value& value);
};

}  // namespace common::shared_structs::data_enevelope
