/*
 * Translates received frames of the device protocol into plain structures, one per body layout,
 * and turns a channel description back into a frame. The message type, and for some types the
 * interface version, decides which decoder and structure belong together. After a successful
 * decode a structure goes through zorv_release() once, directly or through ZorvBodyDeleter, which
 * picks the overload by the pointer's type. The structures have no destructors or copy logic, so a
 * plain copy shares the same arrays and just one of the copies may be released.
 */
#pragma once

// Decoded bodies of incoming frames and the functions that read them.
//
// Every decoder takes the frame (first header byte), the number of bytes
// received and a structure to fill; it answers false when the body cannot be
// read. No byte is read past the received size; the header's length field
// bounds only the parameter bulks' lists. On failure nothing stays allocated
// in the structure.
//
// Lists, payloads and names are arrays allocated with new[] and owned by the
// structure; zorv_release() frees them (not the structure itself).

#include <cstdint>

#include "proxy/messages/ZorvTypes.h"

// ---- fixed-layout bodies ----

// Type 7, interface version 1.
struct zorv_pair_reply_t {
    // The header comes first in each body structure, so code that handles several types can still
    // look at msg_type, sender and seq after decoding.
    zorv_header_str header;
    bool status;
    uint16_t cause;
};

// Types 7 and 39, interface version 2.
struct zorv_pair_status_v2_t {
    // Type 7 has two layouts, so the type alone does not select this structure: the interface
    // version has to be checked as well. Version 1 has no priority.
    zorv_header_str header;
    bool status;
    uint16_t cause;
    // Kept as the raw wire byte. zorv_priority_code_e is a 32-bit enum, so storing this value in
    // one takes an explicit cast.
    uint8_t priority;
};

// Type 14.
struct zorv_parameter_event_str {
    zorv_header_str header;
    uint8_t param_id;
    uint16_t event;
};

// Type 16.
struct zorv_sw_set_reply_t {
    zorv_header_str header;
    bool status;
    uint16_t cause;
};

// Type 18.
struct zorv_sw_upgrade_start_reply_t {
    zorv_header_str header;
    bool status;
};

// Type 29.
struct zorv_set_switch_state_t {
    zorv_header_str header;
    // The enum has a fixed underlying type and no enumerators, so a value unknown to the host is
    // still valid to hold. A switch over it needs a default branch.
    zorv_switch_type_enum switch_type;
    uint8_t switch_id;
    bool switch_status;
};

// Type 37.
struct zorv_parameters_set_setup_t {
    zorv_header_str header;
    uint8_t state_id;
};

// Type 44.
struct zorv_set_unit_mode_t {
    zorv_header_str header;
    uint8_t mode;
    uint8_t submode;
};

// Type 47.
struct zorv_copy_request_t {
    zorv_header_str header;
    uint8_t request1;  // the request is passed on only when this is 0
    uint8_t request2;
    uint8_t request3;
};

// Types 51 and 67.
struct zorv_generic_reply_str {
    zorv_header_str header;
    bool status;
    uint16_t cause;
};

// ---- counted lists ----

// Types 1, 56, 59, 49, 75.
struct zorv_parameter_bulk_str {
    // Several message types share this layout, so header.msg_type must be kept: it is the only
    // field here that names the message the list came from.
    zorv_header_str header;
    // One byte, so a list holds at most 255 records, which is 510 bytes on the wire at 2 bytes
    // each.
    uint8_t count;
    uint8_t bulk;
    zorv_parameter_str* params;
};

// Types 32, 57, 60.
struct zorv_parameter_high_bulk_str {
    zorv_header_str header;
    uint8_t count;
    uint8_t bulk;
    // A record is 3 bytes on the wire but normally 4 in memory, because value is aligned to 2. The
    // list therefore has to be read field by field; a block copy would shift every record after
    // the first.
    zorv_parameter_high_str* params;
};

// Types 62, 73.
struct zorv_parameter_vid_bulk_str {
    zorv_header_str header;
    uint8_t count;
    uint8_t bulk;
    zorv_parameter_vid_str* params;
};

struct zorv_config_ext_set_item_str {
    uint8_t id;
    bool result;
};

// Type 24.
struct zorv_config_ext_set_reply_t {
    zorv_header_str header;
    uint8_t count;
    zorv_config_ext_set_item_str* items;
};

// Each item owns a data array of its own, separate from the items array that holds it. Copying an
// item copies just the pointer.
struct zorv_config_ext_get_item_str {
    uint8_t id;
    uint16_t length;
    uint8_t* data;
};

// Type 26.
struct zorv_config_ext_get_reply_t {
    zorv_header_str header;
    uint8_t count;
    zorv_config_ext_get_item_str* items;
};

struct zorv_switch_state_str {
    zorv_switch_type_enum switch_type;
    uint8_t switch_id;
    bool switch_status;
};

// Type 31.
struct zorv_get_switches_state_reply_t {
    zorv_header_str header;
    uint8_t count;
    zorv_switch_state_str* switches;
};

// All members are single bytes, so there is no padding and an entry takes 12 bytes in memory: 1
// for paired and 11 reserved.
struct zorv_channel_info_ext_str {
    uint8_t paired;
    uint8_t reserved[11];
};

// Type 43.
struct zorv_connection_info_ext_notif_t {
    zorv_header_str header;
    uint32_t element_id;
    uint8_t count;
    zorv_channel_info_ext_str* channels;
};

struct zorv_unit_mode_str {
    uint8_t mode;
    uint8_t submode;
};

// Type 46.
struct zorv_unit_mode_status_t {
    zorv_header_str header;
    uint8_t count;
    zorv_unit_mode_str* modes;
};

// ---- payload bodies ----

// Type 11.
struct zorv_custom_payload_str {
    zorv_header_str header;
    // The only record of the payload's size, at most 255. The payload is raw bytes, so string
    // functions must not be used on it.
    uint8_t length;
    uint8_t* payload;
};

// Type 21.
struct zorv_dfu_upgrade_reply_t {
    zorv_header_str header;
    bool status;
    uint8_t parts_no;
    uint8_t part_id;
    uint16_t length;
    uint8_t* data;
};

// Type 54.
struct zorv_qiv_minor_upgrade_read_reply_str {
    zorv_header_str header;
    // A byte rather than a bool, so nonzero values stay distinguishable.
    uint8_t status;  // 0: the read failed
    // Stored inside the structure, unlike data, so there is nothing to free for it.
    uint16_t words[7];
    uint16_t length;
    uint8_t* data;
};

// ---- parameters state (34) and configuration (36) ----

struct zorv_parameters_setup_str {
    uint8_t setup_id;
    // The array lengths are not stored here: a setup can be walked only together with the reply
    // that contains it.
    zorv_parameter_str* params;            // params_no of the reply
    zorv_parameter_high_str* params_high;  // params_high_no of the reply
};

// One pair of counts applies to all setups. With setups_no 3, params_no 10 and params_high_no 4,
// there are three setups, each with its own arrays of 10 and 4 records, which makes seven arrays
// including setups itself.
struct zorv_parameters_state_reply_t {
    zorv_header_str header;
    uint8_t active_setup;
    uint8_t setups_no;
    uint8_t params_no;
    uint8_t params_high_no;
    uint8_t flags;
    zorv_parameters_setup_str* setups;
};

struct zorv_parameter_config_str {
    uint8_t a;
    uint8_t b;
    uint8_t c;
    uint8_t d;
    uint32_t word;
};

// The members take 10 bytes, but alignment normally makes the structure 12, so sizeof must not be
// used as the size of a packed record.
struct zorv_parameter_config_high_str {
    uint8_t a;
    uint16_t b;
    uint16_t c;
    uint8_t d;
    uint32_t word;
};

// Two independent lists, each with its own count. If reading the second one fails, the first is
// already allocated and has to be freed before the decoder answers false.
struct zorv_parameters_config_reply_t {
    zorv_header_str header;
    uint8_t config_no;
    zorv_parameter_config_str* configs;
    uint8_t config_high_no;
    zorv_parameter_config_high_str* configs_high;
};

// ---- channel description (66), both directions ----

struct zorv_channel_description_str {
    // Both names are counted by one byte each, so neither exceeds 255 bytes. Use the length when
    // copying or printing them, as there is no terminator to stop at.
    uint8_t vid;
    uint8_t name_length;
    uint8_t* name;  // not terminated
    uint8_t short_name_length;
    uint8_t* short_name;
    uint8_t cext_status;
};

// Filled by the decoder and also taken as input by the encoder. The name bytes alone can outgrow
// the 16-bit body length: 255 channels with two names of 255 bytes give 130050, above 65535, so a
// null result from the encoder is a real case. If a hand-filled structure is to be released, its
// arrays must come from new[].
struct zorv_channel_description_ext_notif_t {
    zorv_header_str header;
    uint32_t element_id;
    uint8_t total_channels;
    uint8_t channels_no;
    zorv_channel_description_str* channels;
};

// ---- element lists (4, 5) ----

struct zorv_connection_element_str {
    uint8_t if_version;
    uint16_t hw_version;
    uint16_t hw_type;
    uint32_t id;
    uint8_t slot;
    uint16_t sw_major;
    uint16_t sw_minor;
    uint8_t sw_status;
};

struct zorv_connection_init_reply_t {
    zorv_header_str header;
    uint8_t no_elements;
    zorv_connection_element_str* elements;
};

// Packed size of one element: 1+2+2+4+1+2+2+1 = 15. sizeof(zorv_connection_element_str) is
// normally 20 because of padding, so stepping through a frame needs this constant.
inline constexpr uint32_t ZORV_CONNECTION_ELEMENT_SIZE = 15;
inline constexpr uint32_t ZORV_CONNECTION_ELEMENT_V2_SIZE = 22;

// Not the version 1 element with fields appended: vendor_id sits before hw_version, and hw_subtype
// and paired sit before sw_major. Each version therefore needs its own structure and decoder.
struct zorv_connection_element_v2_str {
    uint8_t if_version;
    uint16_t vendor_id;
    uint16_t hw_version;
    uint16_t hw_type;
    uint32_t id;
    uint8_t slot;
    uint8_t hw_subtype;
    uint8_t paired;
    uint16_t sw_major;
    uint16_t sw_minor;
    uint16_t sw_build;
    uint8_t sw_status;
};

struct zorv_connection_init_reply_v2_t {
    zorv_header_str header;
    uint8_t no_elements;
    zorv_connection_element_v2_str* elements;
};

// ---- decoders ----

bool zorv_decode_pair_reply(const char* frame, uint32_t size, zorv_pair_reply_t* out);
// The structures of this group hold no pointers, so a successful decode leaves nothing to free.
bool zorv_decode_pair_status_v2(const char* frame, uint32_t size, zorv_pair_status_v2_t* out);
bool zorv_decode_parameter_event(const char* frame, uint32_t size, zorv_parameter_event_str* out);
bool zorv_decode_sw_set_reply(const char* frame, uint32_t size, zorv_sw_set_reply_t* out);
bool zorv_decode_sw_upgrade_start_reply(const char* frame, uint32_t size,
                                        zorv_sw_upgrade_start_reply_t* out);
bool zorv_decode_set_switch_state(const char* frame, uint32_t size, zorv_set_switch_state_t* out);
bool zorv_decode_parameters_set_setup(const char* frame, uint32_t size,
                                      zorv_parameters_set_setup_t* out);
bool zorv_decode_set_unit_mode(const char* frame, uint32_t size, zorv_set_unit_mode_t* out);
bool zorv_decode_copy_request(const char* frame, uint32_t size, zorv_copy_request_t* out);
bool zorv_decode_generic_reply(const char* frame, uint32_t size, zorv_generic_reply_str* out);

// From here on a successful decode can leave arrays in the structure, and the caller must release
// them. Check the result before reading any count or pointer.
bool zorv_decode_parameter_bulk(const char* frame, uint32_t size, zorv_parameter_bulk_str* out);
bool zorv_decode_parameter_high_bulk(const char* frame, uint32_t size,
                                     zorv_parameter_high_bulk_str* out);
bool zorv_decode_parameter_vid_bulk(const char* frame, uint32_t size,
                                    zorv_parameter_vid_bulk_str* out);
bool zorv_decode_config_ext_set_reply(const char* frame, uint32_t size,
                                      zorv_config_ext_set_reply_t* out);
bool zorv_decode_config_ext_get_reply(const char* frame, uint32_t size,
                                      zorv_config_ext_get_reply_t* out);
bool zorv_decode_get_switches_state_reply(const char* frame, uint32_t size,
                                          zorv_get_switches_state_reply_t* out);
bool zorv_decode_con_info_ext(const char* frame, uint32_t size,
                              zorv_connection_info_ext_notif_t* out);
bool zorv_decode_unit_mode_status(const char* frame, uint32_t size, zorv_unit_mode_status_t* out);

bool zorv_decode_custom_payload(const char* frame, uint32_t size, zorv_custom_payload_str* out);
bool zorv_decode_dfu_upgrade_reply(const char* frame, uint32_t size, zorv_dfu_upgrade_reply_t* out);
bool zorv_decode_qiv_minor_upgrade_read_reply(const char* frame, uint32_t size,
                                              zorv_qiv_minor_upgrade_read_reply_str* out);

bool zorv_decode_parameters_state_info(const char* frame, uint32_t size,
                                       zorv_parameters_state_reply_t* out);
bool zorv_decode_parameters_config_reply(const char* frame, uint32_t size,
                                         zorv_parameters_config_reply_t* out);
bool zorv_decode_channel_description_ext(const char* frame, uint32_t size,
                                         zorv_channel_description_ext_notif_t* out);

bool zorv_decode_con_init_reply(const char* frame, uint32_t size, zorv_connection_init_reply_t* out);
// Types 4 and 5 carry the same element list, so both decoders fill one structure and share its
// zorv_release() overload.
bool zorv_decode_connection_change_notif(const char* frame, uint32_t size,
                                         zorv_connection_init_reply_t* out);
bool zorv_decode_con_init_reply_v2(const char* frame, uint32_t size,
                                   zorv_connection_init_reply_v2_t* out);
bool zorv_decode_connection_change_notif_v2(const char* frame, uint32_t size,
                                            zorv_connection_init_reply_v2_t* out);

// ---- encoder ----

// Frame of a channel description (type 66), malloc'ed (free it, or wrap it
// with Qiv::CustomFree). Writes type 66 and the body length back into
// in->header. Returns null and size 0 when the body would not fit in 16 bits.
char* zorv_create_channel_description_ext_notif(zorv_channel_description_ext_notif_t* in,
                                                uint32_t* size);

// ---- release of owned arrays (the structure itself stays) ----

void zorv_release(zorv_parameter_bulk_str* s);
void zorv_release(zorv_parameter_high_bulk_str* s);
void zorv_release(zorv_parameter_vid_bulk_str* s);
void zorv_release(zorv_config_ext_set_reply_t* s);
// Nested arrays go first: each item's data has to be deleted before items, since the pointers to
// it are stored there.
void zorv_release(zorv_config_ext_get_reply_t* s);
void zorv_release(zorv_get_switches_state_reply_t* s);
void zorv_release(zorv_connection_info_ext_notif_t* s);
void zorv_release(zorv_unit_mode_status_t* s);
void zorv_release(zorv_custom_payload_str* s);
void zorv_release(zorv_dfu_upgrade_reply_t* s);
void zorv_release(zorv_qiv_minor_upgrade_read_reply_str* s);
// The same order applies here: the params and params_high of each setup before setups.
void zorv_release(zorv_parameters_state_reply_t* s);
void zorv_release(zorv_parameters_config_reply_t* s);
// Both names of each channel have to go before the channels array.
void zorv_release(zorv_channel_description_ext_notif_t* s);
void zorv_release(zorv_connection_init_reply_t* s);
void zorv_release(zorv_connection_init_reply_v2_t* s);
// Fixed-layout bodies own nothing.
inline void zorv_release(zorv_pair_reply_t*) {}
// The empty overloads let ZorvBodyDeleter work for these types too. Without one, the deleter would
// not compile for that type, so a new body structure needs an overload even when it owns nothing.
inline void zorv_release(zorv_pair_status_v2_t*) {}
inline void zorv_release(zorv_parameter_event_str*) {}
inline void zorv_release(zorv_sw_set_reply_t*) {}
inline void zorv_release(zorv_sw_upgrade_start_reply_t*) {}
inline void zorv_release(zorv_set_switch_state_t*) {}
inline void zorv_release(zorv_parameters_set_setup_t*) {}
inline void zorv_release(zorv_set_unit_mode_t*) {}
inline void zorv_release(zorv_copy_request_t*) {}
inline void zorv_release(zorv_generic_reply_str*) {}

// Deletes a structure allocated with new, with everything it owns.
template <typename T>
struct ZorvBodyDeleter {
    // The structure must have been decoded or zero-initialised, as with new T(). Plain new T
    // leaves the pointers indeterminate, and releasing them would be undefined behaviour.
    void operator()(T* s) const {
        // Some smart pointers, such as std::shared_ptr, can call their deleter with null, so this
        // case must end before zorv_release().
        if (s == nullptr) return;
        // Has to come before delete, because the array pointers are read from the structure
        // itself.
        zorv_release(s);
        delete s;
    }
};
