// SPDX-License-Identifier: MIT
// The text of a network error inside a message: the system's own without
// Windows' full stop, and where the system has none (Boost's placeholder, as
// under Wine) a text of ours or the error's number.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <string>
#include <system_error>

#include "net/asio.h"
#include "net/network_error_text.h"
#include "row_name.h"

namespace radiohost {
namespace {

using radiohost::testing::PrintTo;

struct TextCase {
    const char *name;
    ErrorCode error;
    std::string systemText;
    std::string expected;
};

const ErrorCode AddressInUse = asio::error::address_in_use;
const ErrorCode MessageSize = asio::error::message_size;

const TextCase TextCases[] = {
    {"WindowsTextWithoutItsFullStop", AddressInUse,
     "Only one usage of each socket address is normally permitted.\r\n",
     "Only one usage of each socket address is normally permitted"},
    {"PlaceholderOfACommonError", AddressInUse,
     "Unknown error (" + std::to_string(AddressInUse.value()) + ")",
     "Address already in use (error " + std::to_string(AddressInUse.value()) + ")"},
    {"PlaceholderOfAnotherError", MessageSize, "Unknown error",
     "error " + std::to_string(MessageSize.value())},
    {"NoTextAtAll", MessageSize, "", "error " + std::to_string(MessageSize.value())},
    {"TextThatOnlyStartsLikeAPlaceholder", MessageSize, "Unknown error (1) in the stack",
     "Unknown error (1) in the stack"},
};

class NetworkErrorTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(NetworkErrorTextTest, NamesTheReason) {
    const TextCase &text = GetParam();
    EXPECT_EQ(NetworkErrorText(text.error, text.systemText), text.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, NetworkErrorTextTest, ::testing::ValuesIn(TextCases),
                         RowName<TextCase>);

TEST(NetworkErrorText, KeepsThisSystemsOwnText) {
    const ErrorCode refused = asio::error::connection_refused;
    EXPECT_EQ(NetworkErrorText(refused), refused.message());
}

}  // namespace
}  // namespace radiohost
