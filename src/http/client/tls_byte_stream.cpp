#include "http/client/tls_byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

namespace ombrel::http {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Plaintext taken into one TLS record at most.
constexpr std::size_t kRecordPlaintext = 16 * 1024;
constexpr std::size_t kSocketChunk = 16 * 1024;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

class TlsByteStream final : public WsByteStream {
 public:
  TlsByteStream(tcp::socket& socket, std::unique_ptr<SSL, SslFree> ssl, BIO* rbio, BIO* wbio)
      : socket_(socket), ssl_(std::move(ssl)), rbio_(rbio), wbio_(wbio) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  std::size_t read_now(asio::mutable_buffer buffer, error_code& ec) override {
    ec.clear();
    std::array<char, kSocketChunk> chunk;
    while (true) {
      ERR_clear_error();
      const int n = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)));
      if (n > 0) {
        pump_output();
        return static_cast<std::size_t>(n);
      }
      const int err = SSL_get_error(ssl_.get(), n);
      if (err == SSL_ERROR_ZERO_RETURN) {
        ec = asio::error::eof;
        return 0;
      }
      if (err != SSL_ERROR_WANT_READ) {
        ec = asio::error::no_protocol_option;
        last_reason_ = openssl_reason();
        return 0;
      }
      pump_output();
      error_code socket_ec;
      const std::size_t got = socket_.read_some(asio::buffer(chunk), socket_ec);
      if (socket_ec) {
        if (socket_ec == asio::error::would_block || socket_ec == asio::error::try_again) need_socket_ = true;
        ec = socket_ec;
        return 0;
      }
      need_socket_ = false;
      BIO_write(rbio_, chunk.data(), static_cast<int>(got));
    }
  }

  std::size_t write_now(std::span<const asio::const_buffer> buffers, error_code& ec) override {
    ec.clear();
    if (!pending_.empty() && !flush(ec)) return 0;
    // The caller offers the same bytes again; the record made of them is out
    // now (flushed here, or by a read in between).
    if (owed_ > 0) return std::exchange(owed_, 0);
    plain_.clear();
    for (const auto& b : buffers) {
      const std::size_t take = std::min(b.size(), kRecordPlaintext - plain_.size());
      plain_.insert(plain_.end(), static_cast<const char*>(b.data()), static_cast<const char*>(b.data()) + take);
      if (plain_.size() == kRecordPlaintext) break;
    }
    if (plain_.empty()) return 0;
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), plain_.data(), static_cast<int>(plain_.size()));
    if (n <= 0) {
      ec = asio::error::no_protocol_option;
      last_reason_ = openssl_reason();
      return 0;
    }
    take_output();
    if (flush(ec)) return static_cast<std::size_t>(n);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return 0;
    owed_ = static_cast<std::size_t>(n);
    return 0;
  }

  asio::awaitable<error_code> wait_readable() override {
    if (!need_socket_) co_return error_code{};
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kUse);
    co_return ec;
  }

  asio::awaitable<error_code> wait_writable() override {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kUse);
    co_return ec;
  }

  void cancel() override {
    error_code ignored;
    socket_.cancel(ignored);
  }

  void close() override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void take_output() {
    std::array<char, kSocketChunk> chunk;
    while (BIO_ctrl_pending(wbio_) > 0) {
      const int n = BIO_read(wbio_, chunk.data(), static_cast<int>(chunk.size()));
      if (n <= 0) break;
      pending_.insert(pending_.end(), chunk.data(), chunk.data() + n);
    }
  }

  // Writes what is waiting without blocking; true once nothing is left.
  bool flush(error_code& ec) {
    while (!pending_.empty()) {
      const std::size_t n = socket_.write_some(asio::buffer(pending_.data(), pending_.size()), ec);
      if (ec) return false;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return true;
  }

  // Records OpenSSL made while reading (session tickets, key updates) go
  // out with the next write if the socket cannot take them now.
  void pump_output() {
    take_output();
    error_code ignored;
    flush(ignored);
  }

  tcp::socket& socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* rbio_;
  BIO* wbio_;
  std::vector<char> pending_;
  std::vector<char> plain_;
  // Plaintext bytes encrypted into `pending_` but not yet reported written.
  std::size_t owed_ = 0;
  // The last read found no whole record and the socket had nothing more.
  bool need_socket_ = false;
  std::string last_reason_;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

core::Result<std::unique_ptr<SSL, SslFree>> make_client_ssl(const TlsClientSettings& settings) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return core::fail("TLS set-up failed: " + openssl_reason(), core::ErrorCode::unavailable);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (settings.ca_file) {
    if (SSL_CTX_load_verify_locations(ctx.get(), settings.ca_file->c_str(), nullptr) != 1) {
      ERR_clear_error();
      return core::fail("the CA file could not be read", core::ErrorCode::invalid_input);
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return core::fail("the system's certificate authorities could not be loaded", core::ErrorCode::unavailable);
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return core::fail("TLS set-up failed: " + openssl_reason(), core::ErrorCode::unavailable);
  if (is_ip_literal(settings.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), settings.host.c_str()) != 1) {
      return core::fail("TLS set-up failed: bad address", core::ErrorCode::invalid_input);
    }
  } else if (SSL_set_tlsext_host_name(ssl.get(), settings.host.c_str()) != 1 ||
             SSL_set1_host(ssl.get(), settings.host.c_str()) != 1) {
    return core::fail("TLS set-up failed: bad host name", core::ErrorCode::invalid_input);
  }
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl.get(), kAlpn, sizeof kAlpn - 1);
  SSL_set_connect_state(ssl.get());
  return ssl;
}

asio::awaitable<error_code> write_output(tcp::socket& socket, BIO* wbio) {
  std::array<char, kSocketChunk> chunk;
  while (BIO_ctrl_pending(wbio) > 0) {
    const int n = BIO_read(wbio, chunk.data(), static_cast<int>(chunk.size()));
    if (n <= 0) break;
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), kUse);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

core::Error handshake_failure(SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return core::Error("TLS certificate verification failed: " + std::string(X509_verify_cert_error_string(verify)),
                       core::ErrorCode::permission);
  }
  return core::Error("TLS handshake failed: " + openssl_reason(), core::ErrorCode::unavailable);
}

}  // namespace

asio::awaitable<core::Result<std::unique_ptr<WsByteStream>>> tls_client_handshake(tcp::socket& socket,
                                                                                   const TlsClientSettings& settings,
                                                                                   std::string_view received) {
  auto ssl = make_client_ssl(settings);
  if (!ssl) co_return std::unexpected(std::move(ssl.error()));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    co_return core::fail("TLS set-up failed: out of memory", core::ErrorCode::unavailable);
  }
  // An empty read buffer means "more to come", not the end of the stream.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl->get(), rbio, wbio);
  if (!received.empty()) BIO_write(rbio, received.data(), static_cast<int>(received.size()));
  std::array<char, kSocketChunk> chunk;
  while (true) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl->get());
    const int err = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl->get(), result);
    if (auto ec = co_await write_output(socket, wbio)) {
      co_return core::fail("TLS handshake failed: " + ec.message(), core::ErrorCode::unavailable, ec.value());
    }
    if (result == 1) break;
    if (err != SSL_ERROR_WANT_READ) co_return std::unexpected(handshake_failure(ssl->get()));
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(chunk), kUse);
    if (ec == asio::error::eof) co_return core::fail("the connection closed during the TLS handshake", core::ErrorCode::unavailable);
    if (ec) co_return core::fail("TLS handshake failed: " + ec.message(), core::ErrorCode::unavailable, ec.value());
    BIO_write(rbio, chunk.data(), static_cast<int>(got));
  }
  co_return std::make_unique<TlsByteStream>(socket, std::move(*ssl), rbio, wbio);
}

}  // namespace ombrel::http
