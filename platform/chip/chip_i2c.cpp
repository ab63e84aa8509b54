// I2C controller 1 in controller mode, and the bus its devices attach to.
#include <array>
#include <cstring>
#include <mutex>

#include "chip.h"
#include "chip_i2c.h"
#include "chip_i2c_host.h"
#include "chip_model.h"

extern "C" {
ChipI2c chip_i2c1;
}

namespace {

constexpr uint32_t kPollSpinNs = 2500;  // about one bit time at 400 kHz

struct Device {
    const ChipI2cHostDevice* ops;
    void* context;
    bool nack;
};

enum class Phase { Idle, Transmit, Receive, WaitReload, WaitComplete };

struct Run {
    Phase phase = Phase::Idle;
    Device* device = nullptr;  // the addressed device during a transaction
    bool busy = false;
    uint32_t remaining = 0;
    uint32_t flags = 0;       // ISR flags other than TXE and BUSY
    bool byte_taken = false;  // RXDR was read; the next byte follows at the next access
};

std::array<Device, 128> g_devices;
bool g_stuck = false;
Run g_run;

// Without its bus clock the controller loses its state and reads zero (a model of its own for this
// rule, since the state goes with the clock here).
bool clocked() { return chip::bus_clock_on(chip_rcc.APB1ENR1, chip_rcc.APB1RSTR1, CHIP_RCC_APB1_1_I2C1); }

constexpr chip::PinRoute kPins[] = {{1, 8, 4}, {1, 9, 4}};  // SCL PB8, SDA PB9: alternate function 4

void publish_isr() {
    uint32_t isr = g_run.flags | CHIP_I2C_ISR_TXE;
    if (g_run.busy || g_stuck) isr |= CHIP_I2C_ISR_BUSY;
    chip_i2c1.ISR = isr;
}

void stop() {
    if (g_run.device) g_run.device->ops->stop(g_run.device->context);
    g_run.device = nullptr;
    g_run.busy = false;
    g_run.phase = Phase::Idle;
    g_run.flags &= ~(CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR | CHIP_I2C_ISR_TXIS | CHIP_I2C_ISR_RXNE);
    g_run.flags |= CHIP_I2C_ISR_STOPF;
}

void abort_with_nack() {
    g_run.flags |= CHIP_I2C_ISR_NACKF;
    stop();  // the controller sends STOP after a NACK by itself
}

void end_of_piece() {
    uint32_t cr2 = chip_i2c1.CR2;
    if (cr2 & CHIP_I2C_CR2_RELOAD) {
        g_run.phase = Phase::WaitReload;
        g_run.flags |= CHIP_I2C_ISR_TCR;
    } else if (cr2 & CHIP_I2C_CR2_AUTOEND) {
        stop();
    } else {
        g_run.phase = Phase::WaitComplete;
        g_run.flags |= CHIP_I2C_ISR_TC;
    }
}

// The next byte of a read, or the end of the piece.
void receive_next() {
    if (g_run.remaining == 0) {
        end_of_piece();
        return;
    }
    chip_i2c1.RXDR = g_run.device->ops->read(g_run.device->context);
    g_run.flags |= CHIP_I2C_ISR_RXNE;
}

void move_on() {
    if (g_run.remaining == 0) {
        end_of_piece();
    } else if (g_run.phase == Phase::Transmit) {
        g_run.flags |= CHIP_I2C_ISR_TXIS;
    } else {
        receive_next();
    }
}

void start(uint32_t cr2) {
    chip_i2c1.CR2 = cr2 & ~CHIP_I2C_CR2_START;
    g_run.flags &= ~(CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR | CHIP_I2C_ISR_TXIS | CHIP_I2C_ISR_RXNE);
    bool read = cr2 & CHIP_I2C_CR2_RD_WRN;
    Device* device = nullptr;
    // With a line off the controller's pins no device hears the address: no acknowledge comes.
    if (!(cr2 & CHIP_I2C_CR2_ADD10) && chip::pins_routed(kPins)) {
        Device& d = g_devices[(chip_field_get(cr2, CHIP_I2C_CR2_SADD) >> 1) & 0x7Fu];
        if (d.ops) device = &d;
    }
    if (g_run.device && g_run.device != device) {
        g_run.device->ops->stop(g_run.device->context);  // a restart towards another device
        g_run.device = nullptr;
    }
    g_run.busy = true;
    if (!device || device->nack || !device->ops->start(device->context, read)) {
        abort_with_nack();
        return;
    }
    g_run.device = device;
    g_run.phase = read ? Phase::Receive : Phase::Transmit;
    g_run.remaining = chip_field_get(cr2, CHIP_I2C_CR2_NBYTES);
    move_on();
}

void reset_controller() {
    if (g_run.device) g_run.device->ops->stop(g_run.device->context);
    g_run = Run{};
    chip_i2c1.ISR = 0;
    publish_isr();
}

// What happens between accesses: a read byte leaves RXDR, a start waiting for the bus goes out (not
// while CR2 itself is being written: that write decides).
void settle(bool pending_start = true) {
    if (g_run.byte_taken) {
        g_run.byte_taken = false;
        if (g_run.phase == Phase::Receive) {
            g_run.flags &= ~CHIP_I2C_ISR_RXNE;
            g_run.remaining--;
            receive_next();
        }
    }
    if (pending_start && !g_stuck && (chip_i2c1.CR1 & CHIP_I2C_CR1_PE) && (chip_i2c1.CR2 & CHIP_I2C_CR2_START)) {
        start(chip_i2c1.CR2);
    }
}

void clear_all() {
    if (g_run.device) g_run.device->ops->stop(g_run.device->context);
    g_run = Run{};
    std::memset(&chip_i2c1, 0, sizeof(chip_i2c1));
}

void i2c_read(uint32_t offset) {
    if (!clocked()) {
        clear_all();
        return;
    }
    settle();
    publish_isr();
    if (offset == offsetof(ChipI2c, ISR)) {
        constexpr uint32_t progress = CHIP_I2C_ISR_TXIS | CHIP_I2C_ISR_RXNE | CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR |
                                      CHIP_I2C_ISR_STOPF | CHIP_I2C_ISR_NACKF;
        if (!(g_run.flags & progress)) chip::request_spin(kPollSpinNs);
    } else if (offset == offsetof(ChipI2c, RXDR)) {
        if (g_run.flags & CHIP_I2C_ISR_RXNE) g_run.byte_taken = true;
    } else if (offset == offsetof(ChipI2c, ICR)) {
        chip_i2c1.ICR = 0;
    }
}

void i2c_write(uint32_t offset, uint32_t old_value) {
    volatile uint32_t* reg = reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(&chip_i2c1) + offset);
    if (!clocked()) {
        clear_all();
        return;
    }
    uint32_t value = *reg;
    settle(offset != offsetof(ChipI2c, CR2));
    bool enabled = chip_i2c1.CR1 & CHIP_I2C_CR1_PE;
    switch (offset) {
        case offsetof(ChipI2c, CR1):
            if (!enabled) reset_controller();
            break;
        case offsetof(ChipI2c, CR2):
            if (!enabled) break;
            if (value & CHIP_I2C_CR2_START) {
                if (!g_stuck) start(value);
            } else if (g_run.phase == Phase::WaitReload) {
                g_run.flags &= ~CHIP_I2C_ISR_TCR;
                g_run.phase = g_run.device && (value & CHIP_I2C_CR2_RD_WRN) ? Phase::Receive : Phase::Transmit;
                g_run.remaining = chip_field_get(value, CHIP_I2C_CR2_NBYTES);
                move_on();
            } else if ((value & CHIP_I2C_CR2_STOP) && g_run.phase == Phase::WaitComplete) {
                stop();
            }
            chip_i2c1.CR2 &= ~CHIP_I2C_CR2_STOP;
            break;
        case offsetof(ChipI2c, TXDR):
            if (g_run.phase == Phase::Transmit && (g_run.flags & CHIP_I2C_ISR_TXIS)) {
                g_run.flags &= ~CHIP_I2C_ISR_TXIS;
                if (!g_run.device->ops->write(g_run.device->context, static_cast<uint8_t>(value))) {
                    abort_with_nack();
                } else {
                    g_run.remaining--;
                    move_on();
                }
            }
            break;
        case offsetof(ChipI2c, ICR):
            g_run.flags &=
                ~(value & (CHIP_I2C_ICR_NACKCF | CHIP_I2C_ICR_STOPCF | CHIP_I2C_ICR_BERRCF | CHIP_I2C_ICR_ARLOCF));
            chip_i2c1.ICR = 0;
            break;
        case offsetof(ChipI2c, ISR):
        case offsetof(ChipI2c, RXDR):
            *reg = old_value;  // read-only
            break;
        default: break;
    }
    publish_isr();
}

void i2c_reset() {
    g_run = Run{};
    publish_isr();
}

chip::ModelRegistration i2c_model(&chip_i2c1, sizeof(chip_i2c1), {i2c_read, i2c_write, i2c_reset});

}  // namespace

extern "C" {

void chip_i2c_host_attach(uint8_t address, const ChipI2cHostDevice* device, void* context) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    Device& d = g_devices[address & 0x7Fu];
    if (g_run.device == &d) g_run.device = nullptr;
    d.ops = device;
    d.context = context;
}

void chip_i2c_host_set_nack(uint8_t address, bool nack) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_devices[address & 0x7Fu].nack = nack;
}

void chip_i2c_host_set_bus_stuck(bool stuck) {
    std::lock_guard<chip::ModelLock> guard(chip::lock());
    g_stuck = stuck;
}

}  // extern "C"
