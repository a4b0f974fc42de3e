// The OpenSSL context both transports make their TLS connections from: TLS-PSK as the
// connection parameters describe it, no certificates.
#pragma once

#include "Platform/Net.hpp"

#include <memory>

struct ssl_ctx_st;

namespace vx {

enum class TLSSide { client, server };

// Owns one SSL_CTX. Every SSL made from it holds a reference of its own (and the context
// keeps its copy of the keys), so the holder may go before its connections do.
// A server picks the first pre-shared key whose identity the client names; a client
// names the first pair's identity.
class TLSContext final {
 public:
  // nullptr when OpenSSL refuses the parameters (a suite or version it cannot do).
  static std::shared_ptr<TLSContext> make(const ConnectionParameters& parameters, TLSSide side);
  // The context of these parameters that is alive already, else a new one: connections made
  // with the same keys share one context instead of building their own.
  static std::shared_ptr<TLSContext> shared(const ConnectionParameters& parameters, TLSSide side);

  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  ssl_ctx_st* get() const { return context_; }
  TLSSide side() const { return side_; }

 private:
  TLSContext(ssl_ctx_st* context, TLSSide side) : context_(context), side_(side) {}
  ssl_ctx_st* context_;
  TLSSide side_;
};

}  // namespace vx
