/*
 * Turns a received message body into the record to store, or nothing when neither attachment form
 * can be read.
 */
#include "qen/engine/attachments/received.hpp"

#include "qen/engine/attachments/attachment.hpp"
#include "qen/engine/attachments/file_names.hpp"

namespace qen::engine {

std::optional<StoredAttachment> received_attachment(corvane::ByteView body) {
  DecodedAttachment decoded = decode_attachment_descriptor(body);
  StoredAttachment out;
  if (auto* d = std::get_if<AttachmentDescriptor>(&decoded)) {
    out.mime = std::move(d->mime);
    // The name comes from the decoded body, so it is made fit for saving before it is stored.
    out.name = sanitize_saved_file_name(d->name);
    out.size = d->original_size;
    const auto key = d->symmetric_key.view();
    out.swarm = SwarmRef{std::move(d->cid), std::move(d->gateway), corvane::Bytes(key.begin(), key.end()),
                         corvane::Bytes(d->iv.begin(), d->iv.end())};
    return out;
  }
  if (auto* i = std::get_if<InlineAttachment>(&decoded)) {
    out.mime = std::move(i->mime);
    out.name = sanitize_saved_file_name(i->name);
    out.size = i->data.size();
    out.data = std::move(i->data);
    // Inline content is already here, whereas a descriptor gives only what is needed to fetch it.
    out.downloaded = true;
    return out;
  }
  return std::nullopt;
}

}  // namespace qen::engine
