// The TLS side of the loopback servers (internal to the fixtures).
#pragma once

#include <filesystem>

#include "services/http_server.h"  // LAUNCHER_TEST_TLS

#if LAUNCHER_TEST_TLS
#include <boost/asio/ssl/context.hpp>
#endif

namespace testing_support {

#if LAUNCHER_TEST_TLS

// A server context presenting the PEM chain and key given, or SharedTestCertificate() when
// certFile is empty.
boost::asio::ssl::context MakeServerTlsContext(const std::filesystem::path& certFile,
                                               const std::filesystem::path& keyFile);

#endif

}  // namespace testing_support
