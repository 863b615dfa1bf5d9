// The TLS side of the loopback servers (internal to the fixtures).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <filesystem>

namespace testing_support {

// A server context presenting the PEM chain and key given, or SharedTestCertificate() when
// certFile is empty.
boost::asio::ssl::context MakeServerTlsContext(const std::filesystem::path& certFile,
                                               const std::filesystem::path& keyFile);

}  // namespace testing_support
