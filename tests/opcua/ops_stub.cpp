// Test-only definitions of the station operations, linked into the gateway
// tests in place of the library's own.
#include "ops_stub.h"

#include <cstring>

#include <tarnova/fip_devctl.h>
#include <tarnova/fipcode.h>
#include <tarnova/fipcontext.h>
#include <tarnova/records.h>
#include <tarnova/tls.h>

// The static is built on the first call and handed out by reference, so records and statuses stay
// until a test resets them.
StubOps &stub_ops()
{
    static StubOps ops;
    return ops;
}

namespace {

std::vector<uint8_t> bytes_of(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

// The first tag of the id, as the library's lookup finds it.
size_t tag_width(uint16_t tag_id)
{
    std::unordered_map<uint16_t, size_t> &widths = stub_ops().tag_widths;
    const FIP_CONTEXT *context = getTLSFipContext();
    if (widths.empty() && context != nullptr && context->tags_ctx != nullptr) {
        for (uint16_t i = 0; i < context->nb_tags_ctx; ++i) {
            const FIP_USERTAG *tag = context->tags_ctx[i].conf;
            if (tag == nullptr)
                continue;
            uint16_t id = tag->tag_id;  // by value: the record is packed
            widths.emplace(id, fip_tag_cache_width(tag->type_id, tag->start_bit, tag->stop_bit));
        }
    }
    auto found = widths.find(tag_id);
    return found == widths.end() ? 0 : found->second;
}

}  // namespace

extern "C" {

uint32_t TN_READ_VAR(uint16_t identifier, FIP_VAR_VALUE *value, uint8_t *, uint8_t *)
{
    StubOps &ops = stub_ops();
    ops.read_var.push_back({identifier, bytes_of(value, sizeof(*value))});
    if (ops.read_var_status == 0) {
        FIP_VAR_CTX *entry = TN_GET_VAR_CTX_PTR(identifier);
        if (entry != nullptr && entry->value != nullptr && entry->conf != nullptr) {
            size_t n = ops.read_var_value.size() < entry->conf->length ? ops.read_var_value.size()
                                                                       : entry->conf->length;
            if (n > 0)
                memcpy(entry->value, ops.read_var_value.data(), n);
        }
    }
    return ops.read_var_status;
}

uint32_t TN_WRITE_VAR(uint16_t identifier, const uint8_t *data)
{
    // Copies the fixed write size whatever the variable's length, so data must hold that many
    // bytes.
    stub_ops().write_var.push_back({identifier, bytes_of(data, FIP_VAR_WRITE_SIZE)});
    return stub_ops().write_var_status;
}

uint32_t TN_WRITE_MSG(uint16_t channel, const FIP_MSG_FRAME *frame)
{
    stub_ops().write_msg.push_back({channel, bytes_of(frame, sizeof(*frame))});
    return stub_ops().write_msg_status;
}

uint32_t TN_READ_TAG(uint16_t tag_id, void *out)
{
    // Records what out held on entry and never fills it, even when the status is 0.
    stub_ops().read_tag.push_back({tag_id, bytes_of(out, tag_width(tag_id))});
    return stub_ops().read_tag_status;
}

uint32_t TN_WRITE_TAG(uint16_t tag_id, const void *value)
{
    stub_ops().write_tag.push_back({tag_id, bytes_of(value, tag_width(tag_id))});
    return stub_ops().write_tag_status;
}

uint32_t TN_RUN_BA(uint8_t program)
{
    stub_ops().run_ba.push_back(program);
    // The run, stop and change operations all answer this one status.
    return stub_ops().ba_status;
}

uint32_t TN_STOP_BA(void)
{
    ++stub_ops().stop_ba;
    return stub_ops().ba_status;
}

uint32_t TN_CHANGE_MACROCYCLE(uint8_t program)
{
    stub_ops().change_macrocycle.push_back(program);
    return stub_ops().ba_status;
}

}  // extern "C"
