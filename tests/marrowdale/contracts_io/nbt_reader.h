/*
 * Decodes a byte vector holding one named compound into a tree of nodes, so that a test can check
 * values by name instead of by offset. The root's type and name are read first, then one recursive
 * routine fills in each payload according to the node's type. All reads go through a single byte
 * getter that moves a shared position and throws at the end of the input. That position is not
 * reset, so a reader object serves for one parse.
 */
#pragma once
// A small, complete NBT reader for the tests: it parses a whole file from its
// root into a tree, independently of the partial reader under test.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace marrowdale::contracts::testing {

struct NbtNode {
    std::uint8_t type = 0;
    std::string name;
    std::int64_t number = 0;       // types 1 to 4
    double real = 0;               // types 5 and 6
    std::string text;              // type 8
    std::uint8_t elementType = 0;  // type 9
    std::vector<NbtNode> children; // types 9 and 10 (list elements have no name)
    std::vector<std::int64_t> array; // types 7, 11 and 12

    // Scans in file order, so the first of two children with the same name wins. The reference
    // points into this node: keep the tree alive while using it. List elements have empty names
    // and are reached by index.
    const NbtNode& child(const std::string& childName) const {
        for (const auto& c : children) {
            if (c.name == childName) {
                return c;
            }
        }
        throw std::runtime_error("no child " + childName);
    }
};

class NbtReader {
public:
    // Keeps a reference, not a copy, so the vector must outlive the reader.
    explicit NbtReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    // The root tag; the whole input must be consumed.
    NbtNode readRoot() {
        NbtNode root;
        root.type = u8();
        if (root.type != 10) {
            throw std::runtime_error("root is not a compound");
        }
        root.name = str();
        payload(root);
        if (pos_ != bytes_.size()) {
            throw std::runtime_error("bytes after the root");
        }
        return root;
    }

private:
    std::uint8_t u8() {
        if (pos_ >= bytes_.size()) {
            throw std::runtime_error("end of input");
        }
        return bytes_[pos_++];
    }
    // Builds the value from the most significant byte down: 0x01 0x02 with n = 2 gives 258. n may
    // be at most 8, or the top bytes are shifted out.
    std::uint64_t big(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            v = (v << 8) | u8();
        }
        return v;
    }
    std::string str() {
        const auto length = static_cast<std::size_t>(big(2));
        std::string s;
        for (std::size_t i = 0; i < length; ++i) {
            s += static_cast<char>(u8());
        }
        return s;
    }
    void payload(NbtNode& node) {
        switch (node.type) {
        // Casting to the signed type of the tag's own width first extends the sign: the byte 0xFF
        // becomes -1, not 255.
        case 1: node.number = static_cast<std::int8_t>(big(1)); break;
        case 2: node.number = static_cast<std::int16_t>(big(2)); break;
        case 3: node.number = static_cast<std::int32_t>(big(4)); break;
        case 4: node.number = static_cast<std::int64_t>(big(8)); break;
        case 5: { auto bits = static_cast<std::uint32_t>(big(4)); float f; std::memcpy(&f, &bits, 4); node.real = f; break; }
        case 6: { auto bits = big(8); double d; std::memcpy(&d, &bits, 8); node.real = d; break; }
        case 7: case 11: case 12: {
            // The count is in elements, not bytes: type 11 with a count of 3 reads 12 bytes.
            const auto n = static_cast<std::int32_t>(big(4));
            const int width = node.type == 7 ? 1 : node.type == 11 ? 4 : 8;
            for (std::int32_t i = 0; i < n; ++i) {
                node.array.push_back(static_cast<std::int64_t>(big(width)));
            }
            break;
        }
        case 8: node.text = str(); break;
        case 9: {
            node.elementType = u8();
            const auto n = static_cast<std::int32_t>(big(4));
            for (std::int32_t i = 0; i < n; ++i) {
                NbtNode element;
                // Elements are stored without type or name, so the type comes from the list
                // header. An empty list may have element type 0, because payload is then not
                // called for it.
                element.type = node.elementType;
                payload(element);
                node.children.push_back(std::move(element));
            }
            break;
        }
        case 10:
            for (;;) {
                NbtNode child;
                child.type = u8();
                // The end tag is a lone byte, so this test must come before the name is read;
                // otherwise str would swallow bytes that belong to whatever follows.
                if (child.type == 0) {
                    break;
                }
                child.name = str();
                payload(child);
                node.children.push_back(std::move(child));
            }
            break;
        default:
            throw std::runtime_error("bad tag type " + std::to_string(node.type));
        }
    }

    const std::vector<std::uint8_t>& bytes_;
    std::size_t pos_ = 0;
};

} // namespace marrowdale::contracts::testing
