#pragma once
// Precompiled for the devservice targets: the heavy Asio, Beast and JSON headers.

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
