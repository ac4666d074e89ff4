// An OPC UA binary connection framed by hand (hello, one secure channel with
// security policy None, then message chunks of the test's choosing), so that
// a test can send what a regular client never would: chunks of a message that
// never ends, for instance.
#ifndef TARNOVA_TESTS_OPCUA_RAW_CHANNEL_H
#define TARNOVA_TESTS_OPCUA_RAW_CHANNEL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <open62541/types.h>
#include <open62541/types_generated.h>

namespace rawua {

// What the server's acknowledgement of the hello announced.
struct Ack {
    uint32_t receive_buffer = 0;  // the largest chunk the server takes
    uint32_t send_buffer = 0;
    uint32_t max_message = 0;     // 0: no limit
    uint32_t max_chunks = 0;      // 0: no limit
};

// What the connection's next message from the server was.
struct Reply {
    std::string type;             // "ACK", "OPN", "MSG", "ERR"; empty: the connection ended
    std::vector<uint8_t> body;    // the bytes after the 8-byte message header
    uint32_t error = 0;           // the status of an "ERR" message
};

class RawChannel {
public:
    RawChannel() = default;
    RawChannel(const RawChannel &) = delete;
    RawChannel &operator=(const RawChannel &) = delete;
    ~RawChannel() { close(); }

    // Connects to the port on 127.0.0.1, says hello and opens a secure
    // channel; false when any step failed.
    bool open(uint16_t port, Ack *ack)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0)
            return false;
        return hello("opc.tcp://localhost:" + std::to_string(port), ack) && open_channel();
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // Sends one chunk of the current message ('C' intermediate, 'F' final)
    // with `body` bytes of zeros; false once the server has closed the
    // connection.
    bool send_chunk(char kind, size_t body)
    {
        std::vector<uint8_t> m;
        start(m, "MSG", kind);
        u32(m, channel_id_);
        u32(m, token_id_);
        u32(m, ++sequence_);
        u32(m, request_id_);
        m.resize(m.size() + body, 0);
        return send_all(finish(m));
    }

    // The end of the current message's chunks: the next chunk starts another.
    void next_message() { ++request_id_; }

    // The server's next message, waiting up to the time given; an empty type
    // when the connection ended or nothing came.
    Reply receive(int timeout_ms)
    {
        Reply r;
        uint8_t header[8];
        if (!read_exact(header, sizeof(header), timeout_ms))
            return r;
        uint32_t size = le32(header + 4);
        if (size < 8)
            return r;
        r.body.resize(size - 8);
        if (!read_exact(r.body.data(), r.body.size(), timeout_ms))
            return Reply{};
        r.type.assign(reinterpret_cast<char *>(header), 3);
        if (r.type == "ERR" && r.body.size() >= 4)
            r.error = le32(r.body.data());
        return r;
    }

    // Whether the server sent something or closed the connection.
    bool readable()
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

private:
    static void u32(std::vector<uint8_t> &m, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    static void text(std::vector<uint8_t> &m, const std::string &s)
    {
        u32(m, static_cast<uint32_t>(s.size()));
        m.insert(m.end(), s.begin(), s.end());
    }
    static uint32_t le32(const uint8_t *p)
    {
        return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    static void start(std::vector<uint8_t> &m, const char *type, char kind)
    {
        m.assign(type, type + 3);
        m.push_back(static_cast<uint8_t>(kind));
        u32(m, 0);  // the size, set by finish
    }
    static const std::vector<uint8_t> &finish(std::vector<uint8_t> &m)
    {
        uint32_t size = static_cast<uint32_t>(m.size());
        for (int i = 0; i < 4; ++i)
            m[4 + i] = static_cast<uint8_t>(size >> (8 * i));
        return m;
    }
    template <typename T>
    static bool encode(std::vector<uint8_t> &m, const T *value, const UA_DataType *type)
    {
        UA_ByteString out = UA_BYTESTRING_NULL;
        if (UA_encodeBinary(value, type, &out) != UA_STATUSCODE_GOOD)
            return false;
        m.insert(m.end(), out.data, out.data + out.length);
        UA_ByteString_clear(&out);
        return true;
    }

    bool send_all(const std::vector<uint8_t> &m)
    {
        size_t done = 0;
        while (done < m.size()) {
            ssize_t n = ::send(fd_, m.data() + done, m.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    bool read_exact(uint8_t *to, size_t n, int timeout_ms)
    {
        size_t done = 0;
        while (done < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0)
                return false;
            ssize_t got = ::recv(fd_, to + done, n - done, 0);
            if (got <= 0)
                return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    bool hello(const std::string &url, Ack *ack)
    {
        std::vector<uint8_t> m;
        start(m, "HEL", 'F');
        u32(m, 0);        // protocol version
        u32(m, 65535);    // receive buffer
        u32(m, 65535);    // send buffer
        u32(m, 0);        // message size: no limit
        u32(m, 0);        // chunk count: no limit
        text(m, url);
        if (!send_all(finish(m)))
            return false;
        Reply r = receive(10000);
        if (r.type != "ACK" || r.body.size() < 20)
            return false;
        ack->receive_buffer = le32(r.body.data() + 4);
        ack->send_buffer = le32(r.body.data() + 8);
        ack->max_message = le32(r.body.data() + 12);
        ack->max_chunks = le32(r.body.data() + 16);
        return true;
    }

    bool open_channel()
    {
        std::vector<uint8_t> m;
        start(m, "OPN", 'F');
        u32(m, 0);  // no channel yet
        text(m, "http://opcfoundation.org/UA/SecurityPolicy#None");
        u32(m, 0xFFFFFFFFu);  // no certificate
        u32(m, 0xFFFFFFFFu);  // no thumbprint
        u32(m, ++sequence_);
        u32(m, request_id_);
        UA_OpenSecureChannelRequest request;
        UA_OpenSecureChannelRequest_init(&request);
        request.requestHeader.timestamp = UA_DateTime_now();
        request.requestHeader.requestHandle = 1;
        request.requestHeader.timeoutHint = 10000;
        request.requestType = UA_SECURITYTOKENREQUESTTYPE_ISSUE;
        request.securityMode = UA_MESSAGESECURITYMODE_NONE;
        request.requestedLifetime = 600000;
        const UA_DataType *type = &UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST];
        if (!encode(m, &type->binaryEncodingId, &UA_TYPES[UA_TYPES_NODEID]) || !encode(m, &request, type))
            return false;
        if (!send_all(finish(m)))
            return false;
        next_message();

        // Channel id, the asymmetric header (policy, certificate, thumbprint),
        // the sequence header, the response's type id, then the response.
        Reply r = receive(10000);
        if (r.type != "OPN")
            return false;
        const std::vector<uint8_t> &b = r.body;
        size_t at = 4;
        for (int field = 0; field < 3; ++field) {
            if (at + 4 > b.size())
                return false;
            uint32_t length = le32(b.data() + at);
            at += 4 + (length == 0xFFFFFFFFu ? 0 : length);
        }
        at += 8;
        if (at >= b.size())
            return false;
        UA_ByteString rest = {b.size() - at, const_cast<UA_Byte *>(b.data() + at)};
        UA_NodeId id;
        if (UA_decodeBinary(&rest, &id, &UA_TYPES[UA_TYPES_NODEID], nullptr) != UA_STATUSCODE_GOOD)
            return false;
        size_t id_size = UA_calcSizeBinary(&id, &UA_TYPES[UA_TYPES_NODEID]);
        UA_NodeId_clear(&id);
        rest.data += id_size;
        rest.length -= id_size;
        UA_OpenSecureChannelResponse response;
        if (UA_decodeBinary(&rest, &response, &UA_TYPES[UA_TYPES_OPENSECURECHANNELRESPONSE], nullptr) !=
            UA_STATUSCODE_GOOD)
            return false;
        bool good = response.responseHeader.serviceResult == UA_STATUSCODE_GOOD;
        channel_id_ = response.securityToken.channelId;
        token_id_ = response.securityToken.tokenId;
        UA_OpenSecureChannelResponse_clear(&response);
        return good;
    }

    int fd_ = -1;
    uint32_t channel_id_ = 0;
    uint32_t token_id_ = 0;
    uint32_t sequence_ = 0;
    uint32_t request_id_ = 1;
};

}  // namespace rawua

#endif
