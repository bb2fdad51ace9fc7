/*
 * Emulates one USB module inside a umockdev testbed and bridges its bulk endpoints to a TCP
 * connection on loopback. The constructor builds the sysfs entries and the device node, then hooks
 * usbfs requests to onRequest; start connects the socket and launches the pump thread. A submitted
 * URB waits in waiting_, moves to done_ with a status, and leaves when its client reaps it. Bytes
 * from the socket collect in fromModule_ and are copied into IN URBs only while a request is being
 * handled. The request handler, the pump and the test's own calls share this state under m_.
 */
#include "tests/usb/module_endpoints.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include "common/usb/usb_internal.h"

namespace orvex::test {

namespace {

constexpr int kBus = 3;
constexpr int kDevnum = 2;
constexpr uint16_t kPacket = 64;
constexpr uint16_t kProductId = 0x0011;

// TRUE tells umockdev that the request has been dealt with; self is the object given to
// g_signal_connect.
gboolean sRequest(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<ModuleEndpoints*>(self)->onRequest(client) ? TRUE : FALSE;
}

void sGone(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<ModuleEndpoints*>(self)->onClientGone(client);
}

// What arg points at, size bytes of it; null when the client's memory cannot be read.
UMockdevIoctlData* sAt(UMockdevIoctlData* arg, size_t offset, size_t size) {
    // A failed resolve may set the error, which is the caller's to free; callers here look only at
    // the null result.
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, offset, size, &error);
    if (error) g_error_free(error);
    return d;
}

usbdevfs_urb* sUrb(UMockdevIoctlData* d) {
    return reinterpret_cast<usbdevfs_urb*>(d->data);
}

// Low byte first, as USB descriptors want it: 0x0011 becomes 0x11, 0x00.
void sPut16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// Device descriptor, then configuration 1 with interface 0: the modules' class triple and three endpoints.
std::vector<uint8_t> sDescriptors() {
    std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0x00, 0x00, 0x00, 64};
    sPut16(d, usb::vendorId());
    sPut16(d, kProductId);
    d.insert(d.end(), {0x00, 0x02, 1, 2, 3, 1});
    const uint8_t interface[] = {9, 4, 0, 0, 3, 0xFF, 0x88, 0x10, 0};
    const uint8_t endpoints[][3] = {
        {ModuleEndpoints::kBulkIn, 2, 0}, {ModuleEndpoints::kBulkOut, 2, 0}, {ModuleEndpoints::kInterruptIn, 3, 16}};
    // The total covers the configuration header, the interface and the three endpoints of 7 bytes:
    // 9 + 9 + 21 = 39. Another endpoint needs this sum and the interface's endpoint count changed
    // with it.
    const uint16_t total = 9 + sizeof interface + 3 * 7;
    d.insert(d.end(), {9, 2});
    sPut16(d, total);
    d.insert(d.end(), {1, 1, 0, 0x80, 100});
    d.insert(d.end(), interface, interface + sizeof interface);
    for (const auto& e : endpoints) {
        d.insert(d.end(), {7, 5, e[0], e[1]});
        sPut16(d, e[1] == 3 ? 16 : kPacket);
        d.push_back(e[2]);
    }
    return d;
}

} // namespace

// Order matters: the hub must exist before the device that names it as parent, and the device
// before its interface. The signals are connected before the node is attached, so the first
// request already finds its handler.
ModuleEndpoints::ModuleEndpoints(const std::string& serial) : bed_(umockdev_testbed_new()) {
    const std::string bus = std::to_string(kBus) + "\n";
    gchar* hub =
        umockdev_testbed_add_device(bed_, "usb", ("usb" + std::to_string(kBus)).c_str(), nullptr, "busnum", bus.c_str(),
                                    "devnum", "1\n", "idVendor", "1d6b\n", "idProduct", "0003\n", "bDeviceClass",
                                    "09\n", "speed", "5000\n", nullptr, "DEVTYPE", "usb_device", nullptr);
    // A std::string must not be built from a null pointer, so a failed add gives an empty path.
    const std::string hubPath = hub ? hub : "";
    g_free(hub);

    char node[40];
    // Bus 3, device 2 gives /dev/bus/usb/003/002, matching the busnum and devnum attributes.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", kBus, kDevnum);
    node_ = node;
    char vendor[8];
    char product[8];
    // The ID attributes are text: four hex digits and a newline, so 0x0011 is written as 0011.
    // They must agree with the IDs in the binary descriptors.
    std::snprintf(vendor, sizeof vendor, "%04x\n", usb::vendorId());
    std::snprintf(product, sizeof product, "%04x\n", kProductId);
    const std::string serialLine = serial + "\n";
    const std::string devnum = std::to_string(kDevnum) + "\n";
    // Bus 3, port 1 is named 3-1, and its interface below becomes 3-1:1.0.
    const std::string name = std::to_string(kBus) + "-1";
    gchar* dev = umockdev_testbed_add_device(
        bed_, "usb", name.c_str(), hubPath.c_str(), "busnum", bus.c_str(), "devnum", devnum.c_str(), "idVendor", vendor,
        "idProduct", product, "bDeviceClass", "00\n", "speed", "480\n", "serial", serialLine.c_str(), "product",
        "Emulated module\n", "bConfigurationValue", "1\n", "bNumConfigurations", "1\n", nullptr, "DEVNAME", node,
        "DEVTYPE", "usb_device", nullptr);
    const std::string devPath = dev ? dev : "";
    g_free(dev);
    std::vector<uint8_t> descriptors = sDescriptors();
    umockdev_testbed_set_attribute_binary(bed_, devPath.c_str(), "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));
    gchar* itf = umockdev_testbed_add_device(bed_, "usb", (name + ":1.0").c_str(), devPath.c_str(), "bInterfaceClass",
                                             "ff\n", "bInterfaceSubClass", "88\n", "bInterfaceProtocol", "10\n",
                                             "bInterfaceNumber", "00\n", nullptr, "DEVTYPE", "usb_interface", nullptr);
    g_free(itf);

    // The device node libusb opens; its requests are answered by onRequest.
    gchar* root = umockdev_testbed_get_root_dir(bed_);
    std::string full = std::string(root);
    g_free(root);
    // Creates each parent directory in turn: /dev, /dev/bus, /dev/bus/usb, /dev/bus/usb/003.
    // Starting the search at index 1 skips the leading slash; a directory that already exists just
    // makes mkdir fail, which does no harm.
    for (size_t at = 0; (at = node_.find('/', at + 1)) != std::string::npos;) {
        mkdir((full + node_.substr(0, at)).c_str(), 0755);
    }
    full += node_;
    const int fd = open(full.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(sRequest), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(sGone), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bed_, node_.c_str(), handler_, &error) && error) {
        std::fprintf(stderr, "emulated module %s: %s\n", node_.c_str(), error->message);
        g_error_free(error);
    }
}

// Teardown runs in dependency order: the pump is joined before the descriptors it polls are
// closed, and the node is detached before the URB references are dropped. The testbed goes last.
ModuleEndpoints::~ModuleEndpoints() {
    // Joinable only after a successful start; without one there is no pipe to write to and no
    // thread to wait for.
    if (pump_.joinable()) {
        const char x = 0;
        if (write(quit_[1], &x, 1) < 0) {}
        pump_.join();
    }
    for (int fd : {link_, quit_[0], quit_[1]}) {
        if (fd >= 0) close(fd);
    }
    umockdev_testbed_detach_ioctl(bed_, node_.c_str(), nullptr);
    g_object_unref(handler_);
    {
        std::lock_guard<std::mutex> lock(m_);
        for (Urb& u : waiting_) g_object_unref(u.data);
        for (auto& d : done_) g_object_unref(d.second);
    }
    g_object_unref(bed_);
}

// The pipe is created only once the connection stands. On either failure the socket is closed and
// link_ stays -1, so OUT data still counts as sent and no pump runs.
bool ModuleEndpoints::start(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 || pipe2(quit_, O_CLOEXEC) != 0) {
        close(fd);
        return false;
    }
    {
        // Requests can arrive before start, so link_ is set under the mutex. It must also be set
        // before the pump thread begins, since that thread reads it without the lock.
        std::lock_guard<std::mutex> lock(m_);
        link_ = fd;
    }
    pump_ = std::thread([this] { pump(); });
    return true;
}

// Blocks without a timeout until the socket has data or the destructor writes to the quit pipe. An
// interrupted poll leaves revents at zero and goes round again.
void ModuleEndpoints::pump() {
    uint8_t chunk[1024];
    for (;;) {
        pollfd p[2] = {{link_, POLLIN, 0}, {quit_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        // Checked before the socket, so a steady stream of data cannot delay the shutdown.
        if (p[1].revents) return;
        if (!p[0].revents) continue;
        const ssize_t n = read(link_, chunk, sizeof chunk);
        // End of stream or a read error ends the pump; bytes already collected can still be
        // delivered.
        if (n <= 0) return;
        // Handed to IN URBs on umockdev's thread, at the host's next reap.
        std::lock_guard<std::mutex> lock(m_);
        fromModule_.insert(fromModule_.end(), chunk, chunk + n);
    }
}

void ModuleEndpoints::stopTakingWrites(bool stop) {
    std::lock_guard<std::mutex> lock(m_);
    holdWrites_ = stop;
    if (stop) return;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->in) {
            ++it;
            continue;
        }
        // Copied because erase destroys the element. finishLocked appends to done_ and leaves
        // waiting_ alone, so the iterator from erase stays valid.
        const Urb u = *it;
        it = waiting_.erase(it);
        finishLocked(u, sendOutLocked(u) ? 0 : -EPROTO, sUrb(u.data)->buffer_length);
    }
}

// Above zero only while writes are held, as otherwise an OUT URB ends within its own submit.
int ModuleEndpoints::outInFlight() const {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    for (const Urb& u : waiting_) n += u.in ? 0 : 1;
    return n;
}

// Counts explicit discards only; URBs dropped because their client vanished are not included.
int ModuleEndpoints::discardedOut() const {
    std::lock_guard<std::mutex> lock(m_);
    return discardedOut_;
}

int ModuleEndpoints::discardedIn() const {
    std::lock_guard<std::mutex> lock(m_);
    return discardedIn_;
}

// A running total that never goes down. IN URBs of a type other than bulk are ended before they
// reach this count.
int ModuleEndpoints::inSubmitted() const {
    std::lock_guard<std::mutex> lock(m_);
    return inSubmitted_;
}

bool ModuleEndpoints::interfaceClaimed() const {
    std::lock_guard<std::mutex> lock(m_);
    return owner_ != nullptr;
}

// The caller holds m_ and has already taken the URB out of waiting_, if it was there. The data
// reference passes to done_ with it, so nothing is referenced or released here.
void ModuleEndpoints::finishLocked(Urb urb, int status, int length) {
    sUrb(urb.data)->status = status;
    sUrb(urb.data)->actual_length = length;
    done_.emplace_back(urb.client, urb.data);
}

// With no link or no bytes there is nothing to send, which counts as success. A partial send
// counts as failure, and callers turn that into -EPROTO.
bool ModuleEndpoints::sendOutLocked(const Urb& urb) {
    if (link_ < 0 || urb.out.empty()) return true;
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // test process.
    return send(link_, urb.out.data(), urb.out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(urb.out.size());
}

// Fills IN URBs in submit order, at most one packet each. With 100 bytes collected and two URBs of
// 512 bytes waiting, the first ends with 64 and the second with 36. The caller holds m_.
void ModuleEndpoints::deliverLocked() {
    for (auto it = waiting_.begin(); it != waiting_.end() && !fromModule_.empty();) {
        if (!it->in) {
            ++it;
            continue;
        }
        const Urb u = *it;
        const int room = sUrb(u.data)->buffer_length;
        const size_t n = std::min(
            {fromModule_.size(), static_cast<size_t>(kPacket), room > 0 ? static_cast<size_t>(room) : size_t{0}});
        UMockdevIoctlData* buffer = n > 0 ? sAt(u.data, offsetof(usbdevfs_urb, buffer), n) : nullptr;
        // An URB without room, or whose buffer cannot be resolved, stays in flight and the bytes
        // go to the next one.
        if (!buffer) {
            ++it;
            continue;
        }
        std::memcpy(buffer->data, fromModule_.data(), n);
        fromModule_.erase(fromModule_.begin(), fromModule_.begin() + static_cast<std::ptrdiff_t>(n));
        it = waiting_.erase(it);
        finishLocked(u, 0, static_cast<int>(n));
    }
}

bool ModuleEndpoints::onRequest(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result = 0;
    int error = 0;
    // Held through the whole switch, because the helpers ending in Locked rely on it.
    std::unique_lock<std::mutex> lock(m_);
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            const uint32_t caps = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            if (UMockdevIoctlData* d = sAt(arg, 0, sizeof caps)) std::memcpy(d->data, &caps, sizeof caps);
            break;
        }
        case USBDEVFS_CLAIMINTERFACE:
            // A second claim by the same client succeeds; only another client gets EBUSY.
            if (owner_ && owner_ != client) {
                result = -1;
                error = EBUSY;
            } else {
                owner_ = client;
            }
            break;
        case USBDEVFS_RELEASEINTERFACE:
            if (owner_ == client) owner_ = nullptr;
            break;
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP: break;
        case USBDEVFS_SUBMITURB: {
            UMockdevIoctlData* d = sAt(arg, 0, sizeof(usbdevfs_urb));
            if (!d) {
                result = -1;
                error = EFAULT;
                break;
            }
            // The URB outlives this request, so it needs a reference of its own, released on reap,
            // on client loss or in the destructor.
            g_object_ref(d);
            Urb u;
            u.data = d;
            u.client = client;
            // The top bit of the endpoint address is the direction: 0x82 is IN, 0x01 is OUT.
            u.in = (sUrb(d)->endpoint & 0x80) != 0;
            if (sUrb(d)->type != USBDEVFS_URB_TYPE_BULK) {
                finishLocked(u, -EPIPE, 0); // only the bulk endpoints carry the link
            } else if (u.in) {
                ++inSubmitted_;
                waiting_.push_back(u);
                // Bytes collected earlier can end this URB at once.
                deliverLocked();
            } else {
                const int length = sUrb(d)->buffer_length;
                if (length > 0) {
                    // The bytes are copied now because a held URB is sent later, from u.out.
                    UMockdevIoctlData* buffer = sAt(d, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(length));
                    if (buffer) u.out.assign(buffer->data, buffer->data + length);
                }
                if (holdWrites_) {
                    waiting_.push_back(u); // NAKed until the host gives up on it
                } else {
                    finishLocked(u, sendOutLocked(u) ? 0 : -EPROTO, length);
                }
            }
            break;
        }
        case USBDEVFS_DISCARDURB: {
            // The argument is the address of the host's URB itself.
            unsigned long address = 0;
            std::memcpy(&address, arg->data, std::min(sizeof address, static_cast<size_t>(arg->data_len)));
            // Stays EINVAL when no waiting URB has that address, for instance because it has
            // already ended.
            result = -1;
            error = EINVAL;
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
                if (it->data->client_addr != address) continue;
                const Urb u = *it;
                waiting_.erase(it);
                ++(u.in ? discardedIn_ : discardedOut_);
                // A discarded URB is not gone: it ends with -ENOENT and the client still has to
                // reap it.
                finishLocked(u, -ENOENT, 0);
                result = 0;
                error = 0;
                break;
            }
            break;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // The pump only collects, so this is where bytes that came in since the last request
            // reach the waiting URBs.
            deliverLocked();
            result = -1;
            error = EAGAIN;
            for (auto it = done_.begin(); it != done_.end(); ++it) {
                // Each client gets back only its own URBs, oldest ending first; with none ended
                // the answer is EAGAIN at once, for both reap requests.
                if (it->first != client) continue;
                UMockdevIoctlData* d = it->second;
                done_.erase(it);
                // The client receives the address of its own URB, by which it recognises the
                // transfer. The reference taken at submit is dropped after that.
                if (UMockdevIoctlData* slot = sAt(arg, 0, sizeof(void*))) umockdev_ioctl_data_set_ptr(slot, 0, d);
                g_object_unref(d);
                result = 0;
                error = 0;
                break;
            }
            break;
        }
        default:
            result = -1;
            error = ENOTTY;
            break;
    }
    // Unlocked before the reply, so the pump and the test's queries need not wait for it.
    lock.unlock();
    umockdev_ioctl_client_complete(client, result, error);
    return true;
}

// Releases the references of both lists without touching the discard counters. Bytes in
// fromModule_ stay and go to whichever client submits an IN URB next.
void ModuleEndpoints::onClientGone(UMockdevIoctlClient* client) {
    // As the kernel does when a usbfs file is closed: its URBs go, its claim goes.
    std::lock_guard<std::mutex> lock(m_);
    if (owner_ == client) owner_ = nullptr;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->client != client) {
            ++it;
            continue;
        }
        g_object_unref(it->data);
        it = waiting_.erase(it);
    }
    for (auto it = done_.begin(); it != done_.end();) {
        if (it->first != client) {
            ++it;
            continue;
        }
        g_object_unref(it->second);
        it = done_.erase(it);
    }
}

} // namespace orvex::test
