#pragma once

// The key-exchange and data-key wrap doors: stateless conversions around the hybrid and
// classical exchanges and the v2 key-grant wrap, every key, ciphertext and secret as standard
// padded base64 (kex_methods.cpp). They read nothing of the engine and run on the calling thread.

#include <string>

#include "fenra/engine/engine.hpp"

namespace fenra::py::persist_engine {

std::string initiate_hybrid_kex_b64(engine::EngineHandle& h,
                                    const std::string& recipient_x25519_pub_b64,
                                    const std::string& recipient_mlkem768_pub_b64);
std::string respond_hybrid_kex_b64(engine::EngineHandle& h,
                                   const std::string& recipient_x25519_priv_b64,
                                   const std::string& recipient_mlkem768_priv_b64,
                                   const std::string& recipient_mlkem768_pub_b64,
                                   const std::string& handshake_msg_json);
std::string initiate_classical_kex_b64(engine::EngineHandle& h,
                                       const std::string& recipient_x25519_pub_b64);
std::string respond_classical_kex_b64(engine::EngineHandle& h,
                                      const std::string& recipient_x25519_priv_b64,
                                      const std::string& handshake_msg_json);
std::string wrap_dek_for_recipient_v2_b64(engine::EngineHandle& h,
                                          const std::string& recipient_x25519_pub_b64,
                                          const std::string& recipient_ml_kem_pub_b64,
                                          const std::string& dek_b64);
std::string unwrap_dek_v2_b64(engine::EngineHandle& h,
                              const std::string& recipient_x25519_priv_b64,
                              const std::string& recipient_ml_kem_priv_b64,
                              const std::string& recipient_ml_kem_pub_b64,
                              const std::string& wrap_json);

}  // namespace fenra::py::persist_engine
