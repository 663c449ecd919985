// Runs every body decoder on an exact-size copy of the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "proxy/messages/ZorvCodec.h"

namespace {

// T is deduced from the decoder's last parameter, so one call form serves message structs of
// different types. The struct is released only after the decoder returns true. A decoder that
// returns false must therefore leave nothing allocated in it, because nothing here would free it.
template <typename T>
void decodeOnce(bool (*decoder)(const char*, uint32_t, T*), const char* frame, uint32_t size) {
    T out;
    if (decoder(frame, size, &out)) zorv_release(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(copy.get(), data, size);
    // Empty input reaches the decoders as a null pointer with size 0, so each has to check the
    // size before it reads the frame. The one byte allocated above for that case is never handed
    // out.
    const char* f = size == 0 ? nullptr : copy.get();
    const auto n = static_cast<uint32_t>(size);

    // The bytes are not sorted by message type first: the same frame goes to each decoder, so most
    // calls see a body meant for another type. A new decoder needs its own line here to be
    // covered.
    decodeOnce(zorv_decode_pair_reply, f, n);
    decodeOnce(zorv_decode_pair_status_v2, f, n);
    decodeOnce(zorv_decode_parameter_event, f, n);
    decodeOnce(zorv_decode_sw_set_reply, f, n);
    decodeOnce(zorv_decode_sw_upgrade_start_reply, f, n);
    decodeOnce(zorv_decode_set_switch_state, f, n);
    decodeOnce(zorv_decode_parameters_set_setup, f, n);
    decodeOnce(zorv_decode_set_unit_mode, f, n);
    decodeOnce(zorv_decode_copy_request, f, n);
    decodeOnce(zorv_decode_generic_reply, f, n);
    decodeOnce(zorv_decode_parameter_bulk, f, n);
    decodeOnce(zorv_decode_parameter_high_bulk, f, n);
    decodeOnce(zorv_decode_parameter_vid_bulk, f, n);
    decodeOnce(zorv_decode_config_ext_set_reply, f, n);
    decodeOnce(zorv_decode_config_ext_get_reply, f, n);
    decodeOnce(zorv_decode_get_switches_state_reply, f, n);
    decodeOnce(zorv_decode_con_info_ext, f, n);
    decodeOnce(zorv_decode_unit_mode_status, f, n);
    decodeOnce(zorv_decode_custom_payload, f, n);
    decodeOnce(zorv_decode_dfu_upgrade_reply, f, n);
    decodeOnce(zorv_decode_qiv_minor_upgrade_read_reply, f, n);
    decodeOnce(zorv_decode_parameters_state_info, f, n);
    decodeOnce(zorv_decode_parameters_config_reply, f, n);
    decodeOnce(zorv_decode_channel_description_ext, f, n);
    decodeOnce(zorv_decode_con_init_reply, f, n);
    decodeOnce(zorv_decode_connection_change_notif, f, n);
    decodeOnce(zorv_decode_con_init_reply_v2, f, n);
    decodeOnce(zorv_decode_connection_change_notif_v2, f, n);
    return 0;
}
