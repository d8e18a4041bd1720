// The object store's XML answers: listings, multi-delete results and error
// documents (S3's and the admin API's).
#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "minio/s3.h"
#include "parts.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  (void)minio::parseDeleteResult(xml);
  http::Response resp;
  resp.status = 404;
  resp.body = xml;
  (void)minio::s3Error(resp);
  (void)minio::adminError(resp);

  auto page = minio::parseListPage(xml);
  if (!page) return 0;
  // The keys of a listing go back in a delete request: every key must come
  // out of that document as it went in. (Keys with control characters are
  // sent one by one instead.)
  std::vector<std::string> keys;
  for (const auto& k : page->keys) {
    bool plain = true;
    for (unsigned char c : k) plain = plain && (c >= 0x20 || c == '\t' || c == '\n' || c == '\r');
    if (plain) keys.push_back(k);
  }
  std::string body = minio::deleteRequestBody(keys.data(), keys.size());
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata))
    fuzz::fail("delete request is not XML: " + body);
  size_t i = 0;
  for (pugi::xml_node o : doc.child("Delete").children("Object")) {
    if (i == keys.size() || keys[i] != o.child_value("Key")) fuzz::fail("key changed in a delete request: " + body);
    ++i;
  }
  if (i != keys.size()) fuzz::fail("keys lost in a delete request: " + body);
  return 0;
}
