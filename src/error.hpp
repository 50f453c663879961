#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qz {

// The kind of a failure decides the exit status and whether listen gives up.
enum class ErrorKind {
  plain,    // exit 1
  auth,     // the credential is missing or refused: exit 2, listen stops
  refused,  // the service refused to forward the endpoint: exit 1, listen stops
  shown,    // the command has already shown the failure on its output: exit 1, no message
};

// A failure as a value: a kind and a message ready to show to the user.
struct Error {
  ErrorKind kind = ErrorKind::plain;
  std::string msg;

  bool isAuth() const { return kind == ErrorKind::auth; }
  bool isRefused() const { return kind == ErrorKind::refused; }
};

template <class T>
using Result = std::expected<T, Error>;
// The result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string msg) {
  return std::unexpected(Error{ErrorKind::plain, std::move(msg)});
}
inline std::unexpected<Error> authError(std::string msg) {
  return std::unexpected(Error{ErrorKind::auth, std::move(msg)});
}
inline std::unexpected<Error> refusedError(std::string msg) {
  return std::unexpected(Error{ErrorKind::refused, std::move(msg)});
}
// A failure that the command has already reported in its own output.
inline std::unexpected<Error> shownError() {
  return std::unexpected(Error{ErrorKind::shown, {}});
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

// Adds context before a colon and keeps the kind, so an authError stays recognisable.
inline Error wrap(const std::string& context, Error cause) {
  cause.msg = context + ": " + cause.msg;
  return cause;
}

}  // namespace qz
