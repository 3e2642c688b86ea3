#pragma once

// A handler's JSON request body read into a record, or the reply that
// refuses it: 413 over the route's limit, the JSON body reader's 415, 400
// and 422 plain texts otherwise.

#include <expected>
#include <utility>

#include "http/request.hpp"
#include "json/body.hpp"

namespace ombrel::http {

template <class T>
std::expected<T, Reply> read_json_payload(const Request& request) {
  auto body = read_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto payload = json::read_json_body<T>(request.headers.get("content-type"), *body);
  if (!payload) return std::unexpected(body_rejection_reply(payload.error()));
  return std::move(*payload);
}

}  // namespace ombrel::http
