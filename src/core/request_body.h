// The body type the server parses requests into: a std::string that grows
// with what has arrived. Beast's own string body reserves the declared
// Content-Length up front, so a client that declares 1 MiB and sends a
// byte would cost 1 MiB; here a body costs what it holds.
#ifndef LARK_WIRE_CORE_REQUEST_BODY_H_
#define LARK_WIRE_CORE_REQUEST_BODY_H_

#include <cstdint>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace lw {

struct GrowingStringBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_REQUEST_BODY_H_
