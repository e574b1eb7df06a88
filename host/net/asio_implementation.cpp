// SPDX-License-Identifier: MIT
// Boost's Asio is header-only, and every file that used it compiled its
// whole implementation (the reactor, the socket calls, the error
// categories) once more. With BOOST_ASIO_SEPARATE_COMPILATION, set for every
// user of it in host/CMakeLists.txt, they only declare it, and it is
// compiled here, once a build.
#include <boost/asio/impl/src.hpp>
