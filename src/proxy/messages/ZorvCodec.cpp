/*
 * Converts between raw protocol frames and plain structs. Each decoder ends up in decode, which
 * clears the output, reads the header, runs a reader for the body and, on failure, releases
 * whatever that reader allocated. Readers must ask has before taking bytes, because the taking
 * calls check nothing. Lists and payloads land in new[] arrays that belong to the struct until the
 * matching zorv_release deletes them. The one encoder works the other way and returns a malloc'ed
 * frame, which therefore needs free and not delete.
 */
#include "proxy/messages/ZorvCodec.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Reads body fields in wire order, never past the bytes received. The length
// field does not bound the body: units send frames whose length field
// undercounts it, and only the parameter bulks test it.
class BodyReader {
public:
    // A null frame, or one shorter than a header, leaves valid false. Otherwise end is at least
    // ZORV_HEADER_SIZE, where pos starts, so the subtraction in has cannot wrap as long as every
    // read is checked first.
    BodyReader(const char* frame, uint32_t size) : p(reinterpret_cast<const uint8_t*>(frame)) {
        if (frame != nullptr && size >= ZORV_HEADER_SIZE) {
            header = zorv_read_header(frame);
            end = size;
            valid = true;
        }
    }

    // Tells only that a complete header was present; the body is checked step by step through has.
    bool ok() const { return valid; }
    const zorv_header_str& head() const { return header; }
    // True when n more bytes may be read.
    bool has(uint64_t n) const { return valid && static_cast<uint64_t>(end - pos) >= n; }

    // Takes one byte without a bounds check; like the other taking calls it relies on an earlier
    // has that covers it.
    uint8_t u8() { return p[pos++]; }
    uint16_t u16() {
        uint16_t v = zorv_get_u16(p + pos);
        pos += 2;
        return v;
    }
    uint32_t u32() {
        uint32_t v = zorv_get_u32(p + pos);
        pos += 4;
        return v;
    }
    // n bytes into a new array (null when n is 0).
    uint8_t* copy(uint32_t n) {
        // An empty field needs no allocation, and zorv_release accepts the null because delete[]
        // ignores it.
        if (n == 0) return nullptr;
        // May throw std::bad_alloc, which decode turns into a plain failure. The array holds
        // exactly n bytes with no terminator added, so text read this way is only valid together
        // with its length.
        auto* dst = new uint8_t[n];
        std::memcpy(dst, p + pos, n);
        pos += n;
        return dst;
    }
    void skip(uint32_t n) { pos += n; }

private:
    const uint8_t* p;
    zorv_header_str header{};
    // Reading starts right behind the header, so offsets in the readers count from the first body
    // byte.
    uint32_t pos = ZORV_HEADER_SIZE;
    uint32_t end = 0;
    bool valid = false;
};

// Decodes into *out after clearing it; on failure releases what was allocated.
template <typename T, typename Body>
bool decode(const char* frame, uint32_t size, T* out, Body body) {
    // The clearing that follows overwrites pointers without deleting them. A struct that still
    // owns arrays from an earlier decode must go through zorv_release first.
    if (out == nullptr) return false;
    *out = T{};
    BodyReader r(frame, size);
    if (!r.ok()) return false;
    out->header = r.head();
    bool done = false;
    // An allocation failure inside a reader is handled like a short frame, so callers see false
    // and not an exception.
    try {
        done = body(r, *out);
    } catch (const std::bad_alloc&) {
        done = false;
    }
    if (!done) {
        // Release walks the counts the reader has stored so far, so a reader must leave its struct
        // consistent at every point where it can return false or throw. Clearing afterwards also
        // resets the header and the plain fields, so a failed decode leaves no partial data. Each
        // decoded type needs a zorv_release overload for this call to compile.
        zorv_release(out);
        *out = T{};
    }
    return done;
}

// Reads one parameter record in wire order. The bytes each specialisation takes (2, 3 and 3 below)
// must match the wireSize given to decodeBulk, since that product is the only bounds check made
// for the list.
template <typename Param>
Param readParam(BodyReader& r);

template <>
zorv_parameter_str readParam<zorv_parameter_str>(BodyReader& r) {
    zorv_parameter_str p;
    // Separate statements fix the order of the reads; as arguments of one function call they could
    // be evaluated in either order.
    p.id = r.u8();
    p.value = r.u8();
    return p;
}

template <>
zorv_parameter_high_str readParam<zorv_parameter_high_str>(BodyReader& r) {
    zorv_parameter_high_str p;
    p.id = r.u8();
    p.value = r.u16();
    return p;
}

template <>
zorv_parameter_vid_str readParam<zorv_parameter_vid_str>(BodyReader& r) {
    zorv_parameter_vid_str p;
    p.vid = r.u8();
    p.id = r.u8();
    p.value = r.u8();
    return p;
}

// Count, bulk flag and count parameters of wireSize bytes each. The list must
// lie inside the frame and inside the body that the length field announces.
template <typename Bulk, typename Param>
bool decodeBulk(const char* frame, uint32_t size, Bulk* out, uint32_t wireSize) {
    return decode(frame, size, out, [wireSize](BodyReader& r, Bulk& s) {
        if (!r.has(2)) return false;
        s.count = r.u8();
        s.bulk = r.u8();
        // Uses the size on the wire, not sizeof(Param), which may include padding.
        const uint64_t list = static_cast<uint64_t>(wireSize) * s.count;
        // The announced length covers the two leading bytes as well as the list. Three records of
        // 3 bytes need a length of at least 2 + 9 = 11, and nine bytes still unread in the frame.
        // A larger length is accepted and the surplus ignored.
        if (r.head().length < 2 + list || !r.has(list)) return false;
        // An empty list is a success with params left null, so callers must go by count.
        if (s.count == 0) return true;
        s.params = new Param[s.count];
        for (uint32_t i = 0; i < s.count; ++i) s.params[i] = readParam<Param>(r);
        return true;
    });
}

// Reads a count byte and then that many fixed-size elements. Each pass of the loop takes 1 + 2 + 2
// + 4 + 1 + 2 + 2 + 1 = 15 bytes, and the size constant has to cover them because nothing inside
// the loop is checked again.
bool readConnectionElementsV1(BodyReader& r, zorv_connection_init_reply_t& s) {
    if (!r.has(1)) return false;
    s.no_elements = r.u8();
    if (!r.has(static_cast<uint64_t>(ZORV_CONNECTION_ELEMENT_SIZE) * s.no_elements)) return false;
    if (s.no_elements == 0) return true;
    s.elements = new zorv_connection_element_str[s.no_elements];
    for (uint32_t i = 0; i < s.no_elements; ++i) {
        zorv_connection_element_str& e = s.elements[i];
        e.if_version = r.u8();
        e.hw_version = r.u16();
        e.hw_type = r.u16();
        e.id = r.u32();
        e.slot = r.u8();
        e.sw_major = r.u16();
        e.sw_minor = r.u16();
        e.sw_status = r.u8();
    }
    return true;
}

// Same scheme as version 1 with a longer record: the loop takes 22 bytes per element, counting the
// skipped one. A field added here needs the size constant raised with it.
bool readConnectionElementsV2(BodyReader& r, zorv_connection_init_reply_v2_t& s) {
    if (!r.has(1)) return false;
    s.no_elements = r.u8();
    if (!r.has(static_cast<uint64_t>(ZORV_CONNECTION_ELEMENT_V2_SIZE) * s.no_elements)) return false;
    if (s.no_elements == 0) return true;
    s.elements = new zorv_connection_element_v2_str[s.no_elements];
    for (uint32_t i = 0; i < s.no_elements; ++i) {
        zorv_connection_element_v2_str& e = s.elements[i];
        e.if_version = r.u8();
        // The byte is stepped over, not stored; without the skip every later field would be read
        // one byte early.
        r.skip(1);  // reserved
        e.vendor_id = r.u16();
        e.hw_version = r.u16();
        e.hw_type = r.u16();
        e.id = r.u32();
        e.slot = r.u8();
        e.hw_subtype = r.u8();
        e.paired = r.u8();
        e.sw_major = r.u16();
        e.sw_minor = r.u16();
        e.sw_build = r.u16();
        e.sw_status = r.u8();
    }
    return true;
}

}  // namespace

// ---- fixed-layout bodies ----

bool zorv_decode_pair_reply(const char* frame, uint32_t size, zorv_pair_reply_t* out) {
    // Fixed layouts check their whole size once and then read without further tests. Extra bytes
    // behind the known fields are ignored, so a longer body still decodes.
    return decode(frame, size, out, [](BodyReader& r, zorv_pair_reply_t& s) {
        if (!r.has(3)) return false;
        // Any nonzero byte counts as true.
        s.status = r.u8() != 0;
        s.cause = r.u16();
        return true;
    });
}

bool zorv_decode_pair_status_v2(const char* frame, uint32_t size, zorv_pair_status_v2_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_pair_status_v2_t& s) {
        // The reply layout with one priority byte added: 1 + 2 + 1 = 4.
        if (!r.has(4)) return false;
        s.status = r.u8() != 0;
        s.cause = r.u16();
        s.priority = r.u8();
        return true;
    });
}

bool zorv_decode_parameter_event(const char* frame, uint32_t size, zorv_parameter_event_str* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_parameter_event_str& s) {
        if (!r.has(3)) return false;
        s.param_id = r.u8();
        s.event = r.u16();
        return true;
    });
}

bool zorv_decode_sw_set_reply(const char* frame, uint32_t size, zorv_sw_set_reply_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_sw_set_reply_t& s) {
        if (!r.has(3)) return false;
        s.status = r.u8() != 0;
        s.cause = r.u16();
        return true;
    });
}

bool zorv_decode_sw_upgrade_start_reply(const char* frame, uint32_t size,
                                        zorv_sw_upgrade_start_reply_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_sw_upgrade_start_reply_t& s) {
        if (!r.has(1)) return false;
        s.status = r.u8() != 0;
        return true;
    });
}

bool zorv_decode_set_switch_state(const char* frame, uint32_t size, zorv_set_switch_state_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_set_switch_state_t& s) {
        if (!r.has(3)) return false;
        // The byte is cast without a range check, so switch_type can hold a value that has no
        // named enumerator.
        s.switch_type = static_cast<zorv_switch_type_enum>(r.u8());
        s.switch_id = r.u8();
        s.switch_status = r.u8() != 0;
        return true;
    });
}

bool zorv_decode_parameters_set_setup(const char* frame, uint32_t size,
                                      zorv_parameters_set_setup_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_parameters_set_setup_t& s) {
        if (!r.has(1)) return false;
        s.state_id = r.u8();
        return true;
    });
}

bool zorv_decode_set_unit_mode(const char* frame, uint32_t size, zorv_set_unit_mode_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_set_unit_mode_t& s) {
        if (!r.has(2)) return false;
        s.mode = r.u8();
        s.submode = r.u8();
        return true;
    });
}

bool zorv_decode_copy_request(const char* frame, uint32_t size, zorv_copy_request_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_copy_request_t& s) {
        if (!r.has(3)) return false;
        s.request1 = r.u8();
        s.request2 = r.u8();
        s.request3 = r.u8();
        return true;
    });
}

bool zorv_decode_generic_reply(const char* frame, uint32_t size, zorv_generic_reply_str* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_generic_reply_str& s) {
        if (!r.has(3)) return false;
        s.status = r.u8() != 0;
        s.cause = r.u16();
        return true;
    });
}

// ---- counted lists ----

bool zorv_decode_parameter_bulk(const char* frame, uint32_t size, zorv_parameter_bulk_str* out) {
    // The last argument is the record size on the wire: id and value, one byte each.
    return decodeBulk<zorv_parameter_bulk_str, zorv_parameter_str>(frame, size, out, 2);
}

bool zorv_decode_parameter_high_bulk(const char* frame, uint32_t size,
                                     zorv_parameter_high_bulk_str* out) {
    // One byte of id and two of value.
    return decodeBulk<zorv_parameter_high_bulk_str, zorv_parameter_high_str>(frame, size, out, 3);
}

bool zorv_decode_parameter_vid_bulk(const char* frame, uint32_t size,
                                    zorv_parameter_vid_bulk_str* out) {
    // Also three bytes, but split into vid, id and an 8-bit value.
    return decodeBulk<zorv_parameter_vid_bulk_str, zorv_parameter_vid_str>(frame, size, out, 3);
}

bool zorv_decode_config_ext_set_reply(const char* frame, uint32_t size,
                                      zorv_config_ext_set_reply_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_config_ext_set_reply_t& s) {
        if (!r.has(1)) return false;
        s.count = r.u8();
        // The whole list is tested before anything is allocated, so a frame that is too short
        // fails without touching the heap.
        if (!r.has(2ull * s.count)) return false;
        if (s.count == 0) return true;
        s.items = new zorv_config_ext_set_item_str[s.count];
        for (uint32_t i = 0; i < s.count; ++i) {
            s.items[i].id = r.u8();
            s.items[i].result = r.u8() != 0;
        }
        return true;
    });
}

bool zorv_decode_config_ext_get_reply(const char* frame, uint32_t size,
                                      zorv_config_ext_get_reply_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_config_ext_get_reply_t& s) {
        if (!r.has(1)) return false;
        s.count = r.u8();
        if (s.count == 0) return true;
        // The trailing parentheses value-initialise the items. If a later item turns out too
        // short, release visits all count entries, and those not reached yet must hold a null data
        // pointer instead of an indeterminate one.
        s.items = new zorv_config_ext_get_item_str[s.count]();
        for (uint32_t i = 0; i < s.count; ++i) {
            // Items vary in size, so each is checked as it comes: three bytes of id and length,
            // then the data. An item with 4 data bytes takes 7 in all.
            if (!r.has(3)) return false;
            s.items[i].id = r.u8();
            s.items[i].length = r.u16();
            if (!r.has(s.items[i].length)) return false;
            s.items[i].data = r.copy(s.items[i].length);
        }
        return true;
    });
}

bool zorv_decode_get_switches_state_reply(const char* frame, uint32_t size,
                                          zorv_get_switches_state_reply_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_get_switches_state_reply_t& s) {
        if (!r.has(1)) return false;
        s.count = r.u8();
        // Three bytes per switch: type, id and status.
        if (!r.has(3ull * s.count)) return false;
        if (s.count == 0) return true;
        s.switches = new zorv_switch_state_str[s.count];
        for (uint32_t i = 0; i < s.count; ++i) {
            s.switches[i].switch_type = static_cast<zorv_switch_type_enum>(r.u8());
            s.switches[i].switch_id = r.u8();
            s.switches[i].switch_status = r.u8() != 0;
        }
        return true;
    });
}

bool zorv_decode_con_info_ext(const char* frame, uint32_t size,
                              zorv_connection_info_ext_notif_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_connection_info_ext_notif_t& s) {
        if (!r.has(5)) return false;
        s.element_id = r.u32();
        s.count = r.u8();
        // The 12 bytes per channel stand for paired plus the reserved array, so the factor has to
        // follow any change in the size of that array.
        if (!r.has(12ull * s.count)) return false;
        if (s.count == 0) return true;
        s.channels = new zorv_channel_info_ext_str[s.count];
        for (uint32_t i = 0; i < s.count; ++i) {
            s.channels[i].paired = r.u8();
            for (uint8_t& b : s.channels[i].reserved) b = r.u8();
        }
        return true;
    });
}

bool zorv_decode_unit_mode_status(const char* frame, uint32_t size, zorv_unit_mode_status_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_unit_mode_status_t& s) {
        if (!r.has(1)) return false;
        s.count = r.u8();
        // Two bytes per entry. 255 entries, the most a count byte allows, need 510.
        if (!r.has(2ull * s.count)) return false;
        if (s.count == 0) return true;
        s.modes = new zorv_unit_mode_str[s.count];
        for (uint32_t i = 0; i < s.count; ++i) {
            s.modes[i].mode = r.u8();
            s.modes[i].submode = r.u8();
        }
        return true;
    });
}

// ---- payload bodies ----

bool zorv_decode_custom_payload(const char* frame, uint32_t size, zorv_custom_payload_str* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_custom_payload_str& s) {
        if (!r.has(1)) return false;
        s.length = r.u8();
        // The length byte may announce more than has arrived, so it is tested before copy, which
        // does not check. A length of 0 succeeds with a null payload.
        if (!r.has(s.length)) return false;
        s.payload = r.copy(s.length);
        return true;
    });
}

bool zorv_decode_dfu_upgrade_reply(const char* frame, uint32_t size, zorv_dfu_upgrade_reply_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_dfu_upgrade_reply_t& s) {
        // Covers the fixed part, 1 + 1 + 1 + 2 bytes; the data that follows is tested once its
        // length is known.
        if (!r.has(5)) return false;
        s.status = r.u8() != 0;
        s.parts_no = r.u8();
        s.part_id = r.u8();
        s.length = r.u16();
        if (!r.has(s.length)) return false;
        s.data = r.copy(s.length);
        return true;
    });
}

bool zorv_decode_qiv_minor_upgrade_read_reply(const char* frame, uint32_t size,
                                              zorv_qiv_minor_upgrade_read_reply_str* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_qiv_minor_upgrade_read_reply_str& s) {
        // One byte of status and two of length leave 14 of the 17 for words, so the number must
        // change along with the size of that array.
        if (!r.has(17)) return false;
        s.status = r.u8();
        for (uint16_t& w : s.words) w = r.u16();
        s.length = r.u16();
        if (!r.has(s.length)) return false;
        s.data = r.copy(s.length);
        return true;
    });
}

// ---- parameters state and configuration ----

bool zorv_decode_parameters_state_info(const char* frame, uint32_t size,
                                       zorv_parameters_state_reply_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_parameters_state_reply_t& s) {
        if (!r.has(5)) return false;
        s.active_setup = r.u8();
        s.setups_no = r.u8();
        s.params_no = r.u8();
        s.params_high_no = r.u8();
        s.flags = r.u8();
        // params_no and params_high_no keep their received values even though no arrays exist, so
        // callers must look at setups_no before using them.
        if (s.setups_no == 0) return true;
        // All setups share the same two counts, so they are equally long. With 10 narrow and 4
        // wide parameters a setup takes 1 + 20 + 12 = 33 bytes, and two setups 66.
        const uint64_t block = 1ull + 2ull * s.params_no + 3ull * s.params_high_no;
        if (!r.has(block * s.setups_no)) return false;
        // Value-initialised so that both parameter pointers start out null. Should an allocation
        // in the loop fail, release can walk all setups, including those not filled yet.
        s.setups = new zorv_parameters_setup_str[s.setups_no]();
        for (uint32_t i = 0; i < s.setups_no; ++i) {
            zorv_parameters_setup_str& setup = s.setups[i];
            setup.setup_id = r.u8();
            // With a count of 0 the pointer stays null, and no zero-length array is allocated.
            if (s.params_no > 0) {
                setup.params = new zorv_parameter_str[s.params_no];
                for (uint32_t p = 0; p < s.params_no; ++p)
                    setup.params[p] = readParam<zorv_parameter_str>(r);
            }
            if (s.params_high_no > 0) {
                setup.params_high = new zorv_parameter_high_str[s.params_high_no];
                for (uint32_t p = 0; p < s.params_high_no; ++p)
                    setup.params_high[p] = readParam<zorv_parameter_high_str>(r);
            }
        }
        return true;
    });
}

bool zorv_decode_parameters_config_reply(const char* frame, uint32_t size,
                                         zorv_parameters_config_reply_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_parameters_config_reply_t& s) {
        if (!r.has(2)) return false;  // both counts at least
        s.config_no = r.u8();
        // Each entry is 4 single bytes and a 32-bit word. The extra 1 is the second count, which
        // comes right after this list and is read below without its own test. Three entries need 3
        // * 8 + 1 = 25 bytes.
        if (!r.has(8ull * s.config_no + 1)) return false;
        if (s.config_no > 0) {
            s.configs = new zorv_parameter_config_str[s.config_no];
            for (uint32_t i = 0; i < s.config_no; ++i) {
                zorv_parameter_config_str& c = s.configs[i];
                c.a = r.u8();
                c.b = r.u8();
                c.c = r.u8();
                c.d = r.u8();
                c.word = r.u32();
            }
        }
        s.config_high_no = r.u8();
        // Wide entries take 1 + 2 + 2 + 1 + 4 = 10 bytes. If this test fails, the first list
        // already exists, and decode releases it.
        if (!r.has(10ull * s.config_high_no)) return false;
        if (s.config_high_no > 0) {
            s.configs_high = new zorv_parameter_config_high_str[s.config_high_no];
            for (uint32_t i = 0; i < s.config_high_no; ++i) {
                zorv_parameter_config_high_str& c = s.configs_high[i];
                c.a = r.u8();
                c.b = r.u16();
                c.c = r.u16();
                c.d = r.u8();
                c.word = r.u32();
            }
        }
        return true;
    });
}

bool zorv_decode_channel_description_ext(const char* frame, uint32_t size,
                                         zorv_channel_description_ext_notif_t* out) {
    return decode(frame, size, out, [](BodyReader& r, zorv_channel_description_ext_notif_t& s) {
        if (!r.has(6)) return false;
        s.element_id = r.u32();
        s.total_channels = r.u8();
        s.channels_no = r.u8();
        if (s.channels_no == 0) return true;
        // Value-initialised for the same reason as other nested lists: a channel cut off halfway
        // must have null for the names it never received.
        s.channels = new zorv_channel_description_str[s.channels_no]();
        for (uint32_t i = 0; i < s.channels_no; ++i) {
            zorv_channel_description_str& c = s.channels[i];
            if (!r.has(2)) return false;
            c.vid = r.u8();
            c.name_length = r.u8();
            // The added byte is the short name's length, read right after the name. The same
            // pattern below covers the status byte after the short name.
            if (!r.has(c.name_length + 1u)) return false;
            c.name = r.copy(c.name_length);
            c.short_name_length = r.u8();
            if (!r.has(c.short_name_length + 1u)) return false;
            c.short_name = r.copy(c.short_name_length);
            c.cext_status = r.u8();
        }
        return true;
    });
}

// ---- element lists ----

bool zorv_decode_con_init_reply(const char* frame, uint32_t size, zorv_connection_init_reply_t* out) {
    return decode(frame, size, out, readConnectionElementsV1);
}

bool zorv_decode_connection_change_notif(const char* frame, uint32_t size,
                                         zorv_connection_init_reply_t* out) {
    // The notification has the same body as the init reply, so a layout change in one reader
    // affects both messages.
    return zorv_decode_con_init_reply(frame, size, out);
}

bool zorv_decode_con_init_reply_v2(const char* frame, uint32_t size,
                                   zorv_connection_init_reply_v2_t* out) {
    return decode(frame, size, out, readConnectionElementsV2);
}

bool zorv_decode_connection_change_notif_v2(const char* frame, uint32_t size,
                                            zorv_connection_init_reply_v2_t* out) {
    // Shares the version 2 reader in the same way.
    return zorv_decode_con_init_reply_v2(frame, size, out);
}

// ---- encoder ----

char* zorv_create_channel_description_ext_notif(zorv_channel_description_ext_notif_t* in,
                                                uint32_t* size) {
    // Set first so that every failure leaves a size of 0 along with the null result; the real size
    // is stored only once the frame is complete.
    if (size != nullptr) *size = 0;
    if (in == nullptr || size == nullptr) return nullptr;
    if (in->channels_no > 0 && in->channels == nullptr) return nullptr;

    // Sums the exact body size before allocating: 6 fixed bytes, then 4 single bytes plus both
    // names per channel. One channel with names of 5 and 2 bytes gives 6 + 4 + 5 + 2 = 17. The
    // writes below must match this sum, as they are not checked against the buffer's end.
    uint64_t body = 6;
    for (uint32_t i = 0; i < in->channels_no; ++i)
        body += 4ull + in->channels[i].name_length + in->channels[i].short_name_length;
    // The header's length field is 16 bits wide, so a larger body could not be announced.
    if (body > 0xFFFF) return nullptr;

    const uint32_t total = ZORV_HEADER_SIZE + static_cast<uint32_t>(body);
    auto* frame = static_cast<uint8_t*>(std::malloc(total));
    if (frame == nullptr) return nullptr;

    // Type and length are written into the caller's struct, so in is changed by the call. The
    // other header fields are used as the caller set them.
    in->header.msg_type = ZORV_MSG_CHANNEL_DESCRIPTION_EXT_NOTIF;
    in->header.length = static_cast<uint16_t>(body);
    zorv_write_header(reinterpret_cast<char*>(frame), in->header);

    uint8_t* p = frame + ZORV_HEADER_SIZE;
    zorv_put_u32(p, in->element_id);
    p += 4;
    *p++ = in->total_channels;
    *p++ = in->channels_no;
    for (uint32_t i = 0; i < in->channels_no; ++i) {
        const zorv_channel_description_str& c = in->channels[i];
        *p++ = c.vid;
        *p++ = c.name_length;
        if (c.name_length > 0) {
            // A null name with a nonzero length is sent as zeros. The length byte has already been
            // written and counted, so the space must be filled either way.
            if (c.name != nullptr) std::memcpy(p, c.name, c.name_length);
            else std::memset(p, 0, c.name_length);
            p += c.name_length;
        }
        *p++ = c.short_name_length;
        if (c.short_name_length > 0) {
            if (c.short_name != nullptr) std::memcpy(p, c.short_name, c.short_name_length);
            else std::memset(p, 0, c.short_name_length);
            p += c.short_name_length;
        }
        *p++ = c.cext_status;
    }
    *size = total;
    return reinterpret_cast<char*>(frame);
}

// ---- release ----

namespace {
template <typename T>
void dropArray(T*& p) {
    // delete[] matches the new[] used by the decoders and does nothing on null. Resetting the
    // pointer afterwards lets a struct be released twice without a double delete.
    delete[] p;
    p = nullptr;
}
}  // namespace

// All overloads follow one pattern: ignore null, delete the arrays, then zero the counts so that
// no loop runs over a deleted list. The struct itself belongs to the caller, and its other fields
// keep their values. The arrays must come from new[], as the decoders make them.
void zorv_release(zorv_parameter_bulk_str* s) {
    if (s == nullptr) return;
    dropArray(s->params);
    s->count = 0;
}
void zorv_release(zorv_parameter_high_bulk_str* s) {
    if (s == nullptr) return;
    dropArray(s->params);
    s->count = 0;
}
void zorv_release(zorv_parameter_vid_bulk_str* s) {
    if (s == nullptr) return;
    dropArray(s->params);
    s->count = 0;
}
void zorv_release(zorv_config_ext_set_reply_t* s) {
    if (s == nullptr) return;
    dropArray(s->items);
    s->count = 0;
}
void zorv_release(zorv_config_ext_get_reply_t* s) {
    if (s == nullptr) return;
    // The items own data of their own, which has to go before the array that holds the pointers.
    // The null test matters when allocating the items failed, because count is already set by
    // then.
    if (s->items != nullptr)
        for (uint32_t i = 0; i < s->count; ++i) dropArray(s->items[i].data);
    dropArray(s->items);
    s->count = 0;
}
void zorv_release(zorv_get_switches_state_reply_t* s) {
    if (s == nullptr) return;
    dropArray(s->switches);
    s->count = 0;
}
void zorv_release(zorv_connection_info_ext_notif_t* s) {
    if (s == nullptr) return;
    dropArray(s->channels);
    s->count = 0;
}
void zorv_release(zorv_unit_mode_status_t* s) {
    if (s == nullptr) return;
    dropArray(s->modes);
    s->count = 0;
}
void zorv_release(zorv_custom_payload_str* s) {
    if (s == nullptr) return;
    dropArray(s->payload);
    s->length = 0;
}
void zorv_release(zorv_dfu_upgrade_reply_t* s) {
    if (s == nullptr) return;
    dropArray(s->data);
    s->length = 0;
}
void zorv_release(zorv_qiv_minor_upgrade_read_reply_str* s) {
    if (s == nullptr) return;
    dropArray(s->data);
    s->length = 0;
}
void zorv_release(zorv_parameters_state_reply_t* s) {
    if (s == nullptr) return;
    // The two arrays inside each setup go first, while setups_no still tells how many setups there
    // are. params_no and params_high_no are not reset.
    if (s->setups != nullptr) {
        for (uint32_t i = 0; i < s->setups_no; ++i) {
            dropArray(s->setups[i].params);
            dropArray(s->setups[i].params_high);
        }
    }
    dropArray(s->setups);
    s->setups_no = 0;
}
void zorv_release(zorv_parameters_config_reply_t* s) {
    if (s == nullptr) return;
    // Either list may be missing after a partial decode; dropArray copes with the null.
    dropArray(s->configs);
    dropArray(s->configs_high);
    s->config_no = 0;
    s->config_high_no = 0;
}
void zorv_release(zorv_channel_description_ext_notif_t* s) {
    if (s == nullptr) return;
    // This deletes the names too, so it is only for structs filled by the decoder, not for ones
    // whose names point into strings or other borrowed memory.
    if (s->channels != nullptr) {
        for (uint32_t i = 0; i < s->channels_no; ++i) {
            dropArray(s->channels[i].name);
            dropArray(s->channels[i].short_name);
        }
    }
    dropArray(s->channels);
    s->channels_no = 0;
}
// Serves the init reply and the change notification alike, since both decode into this type. The
// elements hold no pointers that were allocated, so one delete is enough.
void zorv_release(zorv_connection_init_reply_t* s) {
    if (s == nullptr) return;
    dropArray(s->elements);
    s->no_elements = 0;
}
void zorv_release(zorv_connection_init_reply_v2_t* s) {
    if (s == nullptr) return;
    dropArray(s->elements);
    s->no_elements = 0;
}
