"""The header of a GGUF file, field by field, for tests that read or corrupt
model files."""
import struct

# GGUF value types and the sizes of the fixed-size ones
GGUF_STRING, GGUF_ARRAY = 8, 9
FIXED = {0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8}


class Field:
    def __init__(self, what, offset, size, value=None):
        self.what, self.offset, self.size, self.value = what, offset, size, value


def parse_gguf(data):
    """The header's fields with their offsets, sizes and values."""
    fields = []
    pos = 0

    def take(what, size, fmt):
        nonlocal pos
        value = struct.unpack_from(fmt, data, pos)[0]
        fields.append(Field(what, pos, size, value))
        pos += size
        return value

    def string(what):
        nonlocal pos
        n = take(what + " length", 8, "<Q")
        text = data[pos:pos + n].decode("utf-8", "replace")
        pos += n
        return text

    def value(what, vtype):
        nonlocal pos
        if vtype == GGUF_STRING:
            string(what)
        elif vtype == GGUF_ARRAY:
            etype = take(what + " element type", 4, "<I")
            count = take(what + " count", 8, "<Q")
            for i in range(count):
                # only the first few elements of long arrays are worth a field each
                if i < 4:
                    value("%s[%d]" % (what, i), etype)
                elif etype == GGUF_STRING:
                    n = struct.unpack_from("<Q", data, pos)[0]
                    pos += 8 + n
                else:
                    pos += FIXED[etype] * (count - i)
                    break
        else:
            fmt = {0: "<B", 1: "<b", 2: "<H", 3: "<h", 4: "<I", 5: "<i", 6: "<f", 7: "<B", 10: "<Q", 11: "<q",
                   12: "<d"}[vtype]
            take(what + " value", FIXED[vtype], fmt)

    take("magic", 4, "<I")
    take("version", 4, "<I")
    n_tensors = take("tensor count", 8, "<Q")
    n_kv = take("kv count", 8, "<Q")
    for _ in range(n_kv):
        key = string("key")
        vtype = take(key + " type", 4, "<I")
        value(key, vtype)
    for _ in range(n_tensors):
        name = string("tensor name")
        n_dims = take(name + " n_dims", 4, "<I")
        for d in range(n_dims):
            take("%s dim %d" % (name, d), 8, "<Q")
        take(name + " type", 4, "<I")
        take(name + " offset", 8, "<Q")
    return fields, pos


def tensor_data_bytes(data):
    """Bytes of the tensor data section of the GGUF file `data`: every weight,
    each padded to the file's alignment as the library pads it in its buffers."""
    fields, header_end = parse_gguf(data)
    alignment = next((f.value for f in fields if f.what == "general.alignment value"), 32)
    return len(data) - (header_end + alignment - 1) // alignment * alignment
