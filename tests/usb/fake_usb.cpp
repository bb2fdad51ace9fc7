/*
 * Plays USB devices to libusb from inside the test process. FakeUsbTree makes a device's sysfs
 * entries and usbfs node and attaches a umockdev handler, whose signals lead through two C
 * callbacks to a FakeUsbDevice. There a submitted bulk IN read is parked until data is queued,
 * other URBs finish at once, and finished ones wait in a single list until the host reaps them.
 * The test, the bridge thread and the handler meet in that state under one lock. A parent must be
 * in the tree before its children, because their names and bus numbers are derived from its path.
 */
#include "tests/usb/fake_usb.h"

#include "common/usb/usb_internal.h"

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

namespace orvex::test {

namespace {

// What the fake usbfs says it can do: what a current kernel offers libusb.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

gboolean sOnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device) {
    // The device pointer is the user data given to g_signal_connect in addDevice. TRUE tells
    // umockdev that the request was dealt with here; handle() completes the client itself, also
    // for requests it refuses.
    return static_cast<FakeUsbDevice*>(device)->handle(client) ? TRUE : FALSE;
}

void sOnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer device) {
    static_cast<FakeUsbDevice*>(device)->vanished(client);
}

// The URB behind an ioctl argument that points at one; null when it cannot be read.
UMockdevIoctlData* sResolveUrb(UMockdevIoctlData* arg) {
    GError* error = nullptr;
    // Follows the pointer in the ioctl argument and yields a local copy of the host's URB. Edits
    // to the copy reach the host only when umockdev writes them back on completion.
    UMockdevIoctlData* urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (error) g_error_free(error);
    return urb;
}

// The data buffer of a resolved URB; null when it cannot be read.
UMockdevIoctlData* sResolveBuffer(UMockdevIoctlData* urb) {
    auto* u = reinterpret_cast<usbdevfs_urb*>(urb->data);
    // A zero-length transfer yields null, the same as a buffer that cannot be read. The length is
    // a signed int in usbfs, so negative values are stopped here before the cast to an unsigned
    // size.
    if (u->buffer_length <= 0) return nullptr;
    GError* error = nullptr;
    UMockdevIoctlData* buffer =
        umockdev_ioctl_data_resolve(urb, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length), &error);
    if (error) g_error_free(error);
    return buffer;
}

// The 32-bit value an ioctl argument points at (interface number, endpoint); false when unreadable.
bool sReadU32(UMockdevIoctlData* arg, uint32_t* value) {
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
    if (error) g_error_free(error);
    if (!d) return false;
    std::memcpy(value, d->data, sizeof(uint32_t));
    return true;
}

// Appends v low byte first, whatever the machine's byte order: 0x1D6B is stored as 6B 1D.
void sLe16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

} // namespace

uint16_t fakeVendorId() {
    return usb::vendorId();
}

FakeInterface moduleInterface(uint16_t inPacketSize, uint16_t outPacketSize) {
    FakeInterface itf;
    // Class, subclass and protocol keep FakeInterface's defaults. Bit 0x80 of an address marks the
    // IN direction, which is how 0x81 and 0x02 differ.
    itf.endpoints = {{0x81, 2, inPacketSize}, {0x02, 2, outPacketSize}};
    return itf;
}

FakeDeviceSpec moduleSpec(const std::string& serial, uint16_t productId, uint16_t inPacketSize,
                          uint16_t outPacketSize) {
    FakeDeviceSpec s;
    s.vendorId = fakeVendorId();
    s.productId = productId;
    s.manufacturer = "Fake Instruments";
    s.product = "Fake module";
    s.serial = serial;
    s.interfaces = {moduleInterface(inPacketSize, outPacketSize)};
    return s;
}

FakeDeviceSpec hubSpec(uint16_t vendorId, uint16_t productId, const std::string& product, const std::string& serial) {
    FakeDeviceSpec s;
    s.vendorId = vendorId;
    s.productId = productId;
    s.deviceClass = 9;
    s.product = product;
    s.serial = serial;
    FakeInterface hub;
    // The defaults of FakeInterface are the modules' values, so a hub has to replace all three.
    hub.interfaceClass = 9;
    hub.subclass = 0;
    hub.protocol = 0;
    hub.endpoints = {{0x81, 3, 1}};
    s.interfaces = {hub};
    return s;
}

Bytes buildDescriptors(const FakeDeviceSpec& spec) {
    // Raw descriptors replace everything, so the other fields of the spec then shape only the
    // sysfs attributes and the node.
    if (!spec.rawDescriptors.empty()) return spec.rawDescriptors;
    Bytes d = {18, 1, 0x00, 0x02, spec.deviceClass, 0, 0, 64};
    sLe16(d, spec.vendorId);
    sLe16(d, spec.productId);
    d.insert(d.end(), {0x00, 0x01, 1, 2, 3, 1});
    // The configuration's header states the length of all that belongs to it, so the interfaces
    // and endpoints are built first and appended after it.
    Bytes body;
    for (size_t i = 0; i < spec.interfaces.size(); ++i) {
        const FakeInterface& itf = spec.interfaces[i];
        body.insert(body.end(), {9, 4, static_cast<uint8_t>(i), 0, static_cast<uint8_t>(itf.endpoints.size()),
                                 itf.interfaceClass, itf.subclass, itf.protocol, 0});
        for (const FakeEndpoint& ep : itf.endpoints) {
            body.insert(body.end(), {7, 5, ep.address, ep.type});
            sLe16(body, ep.packetSize);
            // Only interrupt endpoints get a polling interval; the others carry 0.
            body.push_back(ep.type == 3 ? 8 : 0);
        }
    }
    // The 9 header bytes count too. One interface with two endpoints makes a body of 9 + 7 + 7 =
    // 23 bytes, so total is 32.
    const uint16_t total = static_cast<uint16_t>(9 + body.size());
    d.insert(d.end(), {9, 2});
    sLe16(d, total);
    d.insert(d.end(), {static_cast<uint8_t>(spec.interfaces.size()), 1, 0, 0x80, 50});
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// ---- FakeUsbDevice -------------------------------------------------------------

FakeUsbDevice::FakeUsbDevice(uint16_t inPacketSize, uint16_t outPacketSize)
    : inPacketSize_(inPacketSize ? inPacketSize : 64), outPacketSize_(outPacketSize ? outPacketSize : 64) {}

FakeUsbDevice::~FakeUsbDevice() {
    // The bridge thread uses the descriptors and the queue, so it has to end before either goes
    // away. The join happens without lock_, because the thread may need that lock to store its
    // last bytes.
    if (bridge_.joinable()) {
        const char stop = 1;
        // One byte of any value is enough: bridgeLoop leaves on an event at the pipe and does not
        // read it.
        if (write(bridgeWake_[1], &stop, 1) < 0) {}
        bridge_.join();
    }
    for (int fd : {bridgeFd_, bridgeWake_[0], bridgeWake_[1]}) {
        if (fd >= 0) close(fd);
    }
    std::lock_guard<std::mutex> lock(lock_);
    // Each URB in these two lists carries the reference taken at submit; the ones the host did not
    // reap are released here.
    for (UMockdevIoctlData* d : pendingIn_) g_object_unref(d);
    for (UMockdevIoctlData* d : reapable_) g_object_unref(d);
}

void FakeUsbDevice::queueIn(const Bytes& transfer) {
    std::lock_guard<std::mutex> lock(lock_);
    // Only stores the transfer. A read that is already waiting gets it when the host next reaps or
    // submits, since sCompleteIn runs from handle() alone.
    inQueue_.push_back(transfer);
}

void FakeUsbDevice::setPartialOnCancel(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    partialOnCancel_ = bytes;
}

void FakeUsbDevice::setClaimBusy(bool busy) {
    std::lock_guard<std::mutex> lock(lock_);
    claimBusy_ = busy;
}

void FakeUsbDevice::setRefuseWrites(bool refuse) {
    std::lock_guard<std::mutex> lock(lock_);
    refuseWrites_ = refuse;
}

void FakeUsbDevice::unplug() {
    std::lock_guard<std::mutex> lock(lock_);
    // From now on handle() refuses everything but reaping, and reaping too once reapable_ is
    // empty. The host thus collects the reads ended below before it is told that the device is
    // gone.
    unplugged_ = true;
    // What a vanished device does to the reads in flight.
    for (UMockdevIoctlData* d : pendingIn_) {
        auto* u = reinterpret_cast<usbdevfs_urb*>(d->data);
        u->status = -ESHUTDOWN;
        u->actual_length = 0;
        // The reference moves along with the pointer from one list to the other, so there is no
        // ref or unref here.
        reapable_.push_back(d);
    }
    pendingIn_.clear();
}

// Connects first and starts the thread last, so a false result means that no bridge thread was
// started. The listener has to be up already: a refused connection is not tried again.
bool FakeUsbDevice::bridgeTo(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    // Without this, Nagle's algorithm could hold back small OUT transfers and slow every exchange
    // of request and reply.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || pipe2(bridgeWake_, O_CLOEXEC) != 0) {
        close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(lock_); // the handler sends on it from umockdev's thread
        bridgeFd_ = fd;
    }
    // The thread polls bridgeFd_ and bridgeWake_ without taking the lock, so both must be set
    // before it starts.
    bridge_ = std::thread([this] { bridgeLoop(); });
    return true;
}

// Runs until the wake pipe shows an event, the peer closes the connection, or poll or read fails.
// The wait has no time-out, so the pipe is what lets the destructor end an idle bridge.
void FakeUsbDevice::bridgeLoop() {
    uint8_t buffer[4096];
    while (true) {
        pollfd fds[2] = {{bridgeFd_, POLLIN, 0}, {bridgeWake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the socket, so a stop wins over data that is still arriving.
        if (fds[1].revents) return;
        const ssize_t n = read(bridgeFd_, buffer, sizeof buffer);
        if (n <= 0) return;
        std::lock_guard<std::mutex> lock(lock_);
        // Cuts the bytes into packets: with inPacketSize_ 64 and n 150 the transfers are 64, 64
        // and 22 bytes long. The constructor replaces a packet size of 0 by 64, so the loop always
        // advances.
        for (ssize_t at = 0; at < n; at += inPacketSize_) {
            const ssize_t chunk = std::min<ssize_t>(inPacketSize_, n - at);
            inQueue_.emplace_back(buffer + at, buffer + at + chunk);
        }
    }
}

int FakeUsbDevice::inReads() const {
    std::lock_guard<std::mutex> lock(lock_);
    return inReads_;
}

std::vector<size_t> FakeUsbDevice::outTransferSizes() const {
    std::lock_guard<std::mutex> lock(lock_);
    return outSizes_;
}

Bytes FakeUsbDevice::outBytes() const {
    std::lock_guard<std::mutex> lock(lock_);
    return outBytes_;
}

bool FakeUsbDevice::inReadWaiting() const {
    std::lock_guard<std::mutex> lock(lock_);
    return !pendingIn_.empty();
}

// Pairs waiting reads with queued transfers, oldest first and one transfer to a read, until either
// side runs out. An empty transfer still completes its read, with length 0. A transfer longer than
// the read's buffer is cut: 100 bytes for a 64-byte buffer deliver 64, and the other 36 are not
// kept for the next read.
void FakeUsbDevice::sCompleteIn() {
    while (!pendingIn_.empty() && !inQueue_.empty()) {
        UMockdevIoctlData* d = pendingIn_.front();
        pendingIn_.pop_front();
        const Bytes transfer = inQueue_.front();
        inQueue_.pop_front();
        auto* u = reinterpret_cast<usbdevfs_urb*>(d->data);
        size_t n = std::min(transfer.size(), static_cast<size_t>(u->buffer_length));
        if (n > 0) {
            UMockdevIoctlData* buffer = sResolveBuffer(d);
            if (buffer) {
                std::memcpy(buffer->data, transfer.data(), n);
            } else {
                // The read still finishes with success, but reports no bytes, and the transfer is
                // used up.
                n = 0;
            }
        }
        u->actual_length = static_cast<int>(n);
        u->status = 0;
        reapable_.push_back(d);
    }
}

// Answers one usbfs request and completes the client once, at the end. result and error start out
// as success, so the branches set them only to report a failure. The order of the branches
// matters: reaping is tested before unplugged_, so that URBs finished by an unplug can still be
// collected.
bool FakeUsbDevice::handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::unique_lock<std::mutex> lock(lock_);
    long result = 0;
    int error = 0;

    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
        // queueIn and the bridge only fill the queue, so data that came while a read was waiting
        // is matched to it here.
        sCompleteIn();
        if (reapable_.empty()) {
            result = -1;
            // EAGAIN means nothing has finished yet and the host may ask again; ENODEV ends its
            // asking once an unplugged device has no URBs left.
            error = unplugged_ ? ENODEV : EAGAIN;
        } else {
            UMockdevIoctlData* d = reapable_.front();
            reapable_.pop_front();
            GError* e = nullptr;
            UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &e);
            if (e) g_error_free(e);
            // The host expects the address of its own URB in this slot. Setting it through
            // umockdev also ties the URB's data to the request, so status, length and buffer are
            // written back with it.
            if (slot) umockdev_ioctl_data_set_ptr(slot, 0, d);
            // Gives up the reference taken at submit, as the URB has left the lists.
            g_object_unref(d);
        }
    } else if (unplugged_) {
        result = -1;
        error = ENODEV;
    } else if (request == USBDEVFS_GET_CAPABILITIES) {
        GError* e = nullptr;
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &e);
        if (e) g_error_free(e);
        if (d) std::memcpy(d->data, &kCapabilities, sizeof kCapabilities);
    } else if (request == USBDEVFS_CLAIMINTERFACE) {
        uint32_t number = 0;
        sReadU32(arg, &number);
        auto held = claims_.find(number);
        // A client that already holds the interface may claim it again; another client gets EBUSY
        // until the holder releases it or vanishes.
        if (claimBusy_ || (held != claims_.end() && held->second != client)) {
            result = -1;
            error = EBUSY;
        } else {
            claims_[number] = client;
        }
    } else if (request == USBDEVFS_RELEASEINTERFACE) {
        uint32_t number = 0;
        sReadU32(arg, &number);
        auto held = claims_.find(number);
        // A release by a client that is not the holder leaves the claim in place and is still
        // answered with success.
        if (held != claims_.end() && held->second == client) claims_.erase(held);
    } else if (request == USBDEVFS_CLEAR_HALT || request == USBDEVFS_RESETEP) {
        // nothing to clear: the fake endpoints never halt
    } else if (request == USBDEVFS_SUBMITURB) {
        UMockdevIoctlData* d = sResolveUrb(arg);
        if (!d) {
            result = -1;
            error = EFAULT;
        } else {
            auto* u = reinterpret_cast<usbdevfs_urb*>(d->data);
            // The lists keep this pointer after the submit has been answered, so it needs a
            // reference of its own, given back on reaping or in the destructor.
            g_object_ref(d);
            if (u->type != USBDEVFS_URB_TYPE_BULK) {
                u->status = -EPIPE; // control requests are not part of the modules' protocol
                u->actual_length = 0;
                reapable_.push_back(d);
            } else if (u->endpoint & 0x80) {
                ++inReads_;
                // Goes to the back of the line before matching, so a read that has waited longer
                // gets the queued data first.
                pendingIn_.push_back(d);
                sCompleteIn();
            } else {
                UMockdevIoctlData* buffer = sResolveBuffer(d);
                const size_t n = buffer ? static_cast<size_t>(u->buffer_length) : 0;
                // Recorded before the refusal is looked at, so the sizes include transfers that
                // the device did not take.
                outSizes_.push_back(n);
                u->status = 0;
                if (refuseWrites_) {
                    // Status 0 with length 0 shows the host a transfer that ended without an error
                    // yet moved nothing.
                    u->actual_length = 0;
                } else {
                    outBytes_.insert(outBytes_.end(), buffer->data, buffer->data + n);
                    u->actual_length = static_cast<int>(n);
                    // MSG_NOSIGNAL turns a connection closed by the peer into an error return;
                    // otherwise SIGPIPE could end the whole test process.
                    if (bridgeFd_ >= 0 && n > 0 && send(bridgeFd_, buffer->data, n, MSG_NOSIGNAL) < 0) {
                        u->status = -EPROTO;
                    }
                }
                // An OUT transfer never waits: it is finished within its own submit, and the host
                // learns the outcome at its next reap.
                reapable_.push_back(d);
            }
        }
    } else if (request == USBDEVFS_DISCARDURB) {
        // The argument is the URB's address in the host.
        unsigned long address = 0;
        std::memcpy(&address, arg->data, std::min(sizeof address, static_cast<size_t>(arg->data_len)));
        // EINVAL stands unless a waiting read matches the address. A URB that has already finished
        // is no longer in pendingIn_, so it cannot be cancelled and is still there to be reaped.
        result = -1;
        error = EINVAL;
        for (auto it = pendingIn_.begin(); it != pendingIn_.end(); ++it) {
            if ((*it)->client_addr != address) continue;
            UMockdevIoctlData* d = *it;
            // Erasing invalidates the iterator, so the pointer is taken first and the loop is left
            // by the break below.
            pendingIn_.erase(it);
            auto* u = reinterpret_cast<usbdevfs_urb*>(d->data);
            // usbfs reports a cancelled URB with this status. Cancelling does not remove the URB:
            // it goes to reapable_, and the host still has to reap it.
            u->status = -ENOENT;
            u->actual_length = 0;
            if (!partialOnCancel_.empty()) {
                UMockdevIoctlData* buffer = sResolveBuffer(d);
                const size_t n = std::min(partialOnCancel_.size(), static_cast<size_t>(u->buffer_length));
                if (buffer) {
                    std::memcpy(buffer->data, partialOnCancel_.data(), n);
                    u->actual_length = static_cast<int>(n);
                }
                // Spent by the first cancelled read, even if its buffer could not be read, so
                // later time-outs deliver nothing.
                partialOnCancel_.clear();
            }
            reapable_.push_back(d);
            result = 0;
            error = 0;
            break;
        }
    } else {
        result = -1;
        error = ENOTTY;
    }
    // The state is settled by now, so the lock is dropped first and other threads need not wait
    // while umockdev answers the client.
    lock.unlock();
    umockdev_ioctl_client_complete(client, result, error);
    return true;
}

// Gives back the interfaces of a client that has gone, as closing the node does on a real system,
// so that the next one can claim them. URBs in the lists are left alone.
void FakeUsbDevice::vanished(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = claims_.begin(); it != claims_.end();) {
        it = it->second == client ? claims_.erase(it) : std::next(it);
    }
}

// ---- FakeUsbTree ---------------------------------------------------------------

FakeUsbTree::FakeUsbTree() : testbed_(umockdev_testbed_new()) {}

FakeUsbTree::~FakeUsbTree() {
    // The handlers hold plain pointers to the devices, so all of them, including those of
    // unplugged nodes, are detached before any device is freed. The testbed goes last because
    // detaching needs it.
    for (auto& [path, node] : nodes_) {
        if (node.handler) {
            umockdev_testbed_detach_ioctl(testbed_, node.devnode.c_str(), nullptr);
            g_object_unref(node.handler);
        }
    }
    for (auto& [devnode, handler] : oldHandlers_) {
        umockdev_testbed_detach_ioctl(testbed_, devnode.c_str(), nullptr);
        g_object_unref(handler);
    }
    nodes_.clear();
    unplugged_.clear();
    g_object_unref(testbed_);
}

// Makes a sysfs entry only: with no usbfs node and no handler, device() gives null for the
// returned path.
std::string FakeUsbTree::addRootHub(int bus) {
    FakeDeviceSpec spec = hubSpec(0x1d6b, 0x0002, "Fake root hub");
    spec.interfaces.clear();
    std::string name = "usb" + std::to_string(bus);
    const std::string busText = std::to_string(bus);
    // A bus not seen before starts at 0 in the map, so its first device gets number 1 and the ones
    // added later count on from there.
    const int devnum = ++nextDevnum_[bus];
    const std::string devnumText = std::to_string(devnum);
    gchar* path = umockdev_testbed_add_device(testbed_, "usb", name.c_str(), nullptr, "busnum", busText.c_str(),
                                              "devnum", devnumText.c_str(), "idVendor", "1d6b\n", "idProduct", "0002\n",
                                              "bDeviceClass", "09\n", "speed", "480\n", "product", "Fake root hub\n",
                                              nullptr, "DEVTYPE", "usb_device", nullptr);
    std::string result = path ? path : "";
    g_free(path);
    nodes_[result] = Node{};
    return result;
}

std::string FakeUsbTree::addDevice(const std::string& parentPath, int port, const FakeDeviceSpec& spec) {
    // The last part of the parent's path gives the bus and the new name. Port 2 of usb1 becomes
    // 1-2, and port 3 of the hub 1-2 becomes 1-2.3. std::stoi throws when no number stands where
    // the bus is expected.
    const std::string parentName = parentPath.substr(parentPath.find_last_of('/') + 1);
    int bus = 0;
    std::string name;
    if (parentName.rfind("usb", 0) == 0) {
        bus = std::stoi(parentName.substr(3));
        name = std::to_string(bus) + "-" + std::to_string(port);
    } else {
        bus = std::stoi(parentName.substr(0, parentName.find('-')));
        name = parentName + "." + std::to_string(port);
    }
    // Numbers are not reused within a bus, so a device plugged in again at the same port gets a
    // new node, and the old node's handler can stay attached.
    const int devnum = ++nextDevnum_[bus];
    char devnode[64];
    std::snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03d/%03d", bus, devnum);
    char hex[16];

    std::vector<std::string> attributes;
    auto attr = [&](const std::string& key, const std::string& value) {
        attributes.push_back(key);
        attributes.push_back(value + "\n"); // as the kernel shows them
    };
    attr("busnum", std::to_string(bus));
    attr("devnum", std::to_string(devnum));
    std::snprintf(hex, sizeof hex, "%04x", spec.vendorId);
    attr("idVendor", hex);
    std::snprintf(hex, sizeof hex, "%04x", spec.productId);
    attr("idProduct", hex);
    std::snprintf(hex, sizeof hex, "%02x", spec.deviceClass);
    attr("bDeviceClass", hex);
    attr("speed", spec.speed);
    attr("bConfigurationValue", "1");
    attr("bNumConfigurations", "1");
    if (!spec.manufacturer.empty()) attr("manufacturer", spec.manufacturer);
    if (!spec.product.empty()) attr("product", spec.product);
    if (!spec.serial.empty()) attr("serial", spec.serial);
    const std::vector<std::string> properties = {
        "DEVNAME", devnode, "DEVTYPE", "usb_device", "BUSNUM", std::to_string(bus), "DEVNUM", std::to_string(devnum)};
    std::vector<gchar*> a;
    // The pointers refer to the strings' own storage, so attributes and properties must stay
    // unchanged until the call below has returned.
    for (const std::string& s : attributes) a.push_back(const_cast<gchar*>(s.c_str()));
    a.push_back(nullptr);
    std::vector<gchar*> p;
    for (const std::string& s : properties) p.push_back(const_cast<gchar*>(s.c_str()));
    p.push_back(nullptr);
    gchar* made = umockdev_testbed_add_devicev(testbed_, "usb", name.c_str(), parentPath.c_str(), a.data(), p.data());
    const std::string path = made ? made : "";
    g_free(made);
    // On failure nothing is recorded in nodes_, and the caller sees an empty path.
    if (path.empty()) return path;

    Bytes descriptors = buildDescriptors(spec);
    // Set as binary with an explicit length, because descriptors contain zero bytes, at which a
    // text value would end.
    umockdev_testbed_set_attribute_binary(testbed_, path.c_str(), "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));
    for (size_t i = 0; i < spec.interfaces.size(); ++i) {
        const FakeInterface& itf = spec.interfaces[i];
        // Interface 0 of device 1-2 is named 1-2:1.0; the 1 after the colon agrees with the
        // bConfigurationValue set above.
        const std::string itfName = name + ":1." + std::to_string(i);
        char c[8], s[8], pr[8], n[24];
        std::snprintf(c, sizeof c, "%02x\n", itf.interfaceClass);
        std::snprintf(s, sizeof s, "%02x\n", itf.subclass);
        std::snprintf(pr, sizeof pr, "%02x\n", itf.protocol);
        std::snprintf(n, sizeof n, "%02zx\n", i);
        gchar* ip = umockdev_testbed_add_device(testbed_, "usb", itfName.c_str(), path.c_str(), "bInterfaceClass", c,
                                                "bInterfaceSubClass", s, "bInterfaceProtocol", pr, "bInterfaceNumber",
                                                n, nullptr, "DEVTYPE", "usb_interface", nullptr);
        g_free(ip);
    }

    Node node;
    node.devnode = devnode;
    if (!spec.withNode) {
        nodes_[path] = std::move(node);
        return path;
    }
    // Every device gets its usbfs node (add_device makes none): libusb opens it.
    {
        gchar* r = umockdev_testbed_get_root_dir(testbed_);
        std::string full = std::string(r) + devnode;
        g_free(r);
        const std::string folder = full.substr(0, full.find_last_of('/'));
        std::string partial;
        // Creates the folders from the top down. For /tmp/x/dev the rounds make /tmp, /tmp/x and
        // then, when find returns npos, the whole path. mkdir fails on folders that exist, and
        // that result is ignored.
        for (size_t at = 1; at != std::string::npos;) {
            at = folder.find('/', at + 1);
            partial = folder.substr(0, at);
            mkdir(partial.c_str(), 0755);
        }
        const int fd = open(full.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) close(fd);
    }
    // 64 remains for a direction without a bulk endpoint, as on a hub. With several bulk endpoints
    // in one direction the last one decides.
    uint16_t inSize = 64;
    uint16_t outSize = 64;
    for (const FakeInterface& itf : spec.interfaces) {
        for (const FakeEndpoint& ep : itf.endpoints) {
            if (ep.type != 2) continue;
            if (ep.address & 0x80) {
                inSize = ep.packetSize;
            } else {
                outSize = ep.packetSize;
            }
        }
    }
    node.device = std::make_unique<FakeUsbDevice>(inSize, outSize);
    node.handler = umockdev_ioctl_base_new();
    // The handler keeps the bare address of the device. It stays the same when node is moved into
    // the map, because only the unique_ptr moves and not the object.
    g_signal_connect(node.handler, "handle-ioctl", G_CALLBACK(sOnIoctl), node.device.get());
    g_signal_connect(node.handler, "client-vanished", G_CALLBACK(sOnVanished), node.device.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode, node.handler, &error)) {
        if (error) {
            std::fprintf(stderr, "attach_ioctl %s: %s\n", devnode, error->message);
            g_error_free(error);
        }
    }
    nodes_[path] = std::move(node);
    return path;
}

std::string FakeUsbTree::rootDir() const {
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::string r = root ? root : "";
    g_free(root);
    return r;
}

FakeUsbDevice* FakeUsbTree::device(const std::string& path) {
    auto it = nodes_.find(path);
    // The tree keeps ownership. A pointer obtained before unplug() remains usable until the tree
    // is destroyed, though the path no longer finds it.
    return it == nodes_.end() ? nullptr : it->second.device.get();
}

void FakeUsbTree::unplug(const std::string& path) {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return;
    // Done before the uevent, so a host that reacts to the event at once already gets the answers
    // of a vanished device.
    if (it->second.device) it->second.device->unplug();
    umockdev_testbed_uevent(testbed_, path.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, path.c_str());
    // The testbed leaves the bus's links to the device and its interfaces behind; a device plugged in
    // at the same port again needs their names.
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    const std::string bus = std::string(root) + "/sys/bus/usb/devices/";
    g_free(root);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    unlink((bus + name).c_str());
    // Tries interface numbers 0 to 31 without looking up how many the device had; unlink just
    // fails for names that do not exist.
    for (int i = 0; i < 32; ++i) unlink((bus + name + ":1." + std::to_string(i)).c_str());
    // The node's handler stays attached until the end: the host may still ask the vanished device.
    if (it->second.handler) oldHandlers_.emplace_back(it->second.devnode, it->second.handler);
    it->second.handler = nullptr;
    // The old handler still points at this device, so it is kept alive here rather than freed with
    // the node.
    if (it->second.device) unplugged_.push_back(std::move(it->second.device));
    nodes_.erase(it);
}

} // namespace orvex::test
