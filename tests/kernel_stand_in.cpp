// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 The msgs_iic authors

#include "kernel_stand_in.h"

#include <cerrno>
#include <cstdarg>

#include <sys/ioctl.h>
#include <unistd.h>

// Each test sets the fields of this one global, and resets it with kernel = kernel_stand_in{}
// between cases; ioctl() and sleep() below read and change it.
kernel_stand_in kernel;

void PrintTo(const sent_msg &m, std::ostream *os)
{
	*os << "{addr 0x" << std::hex << m.addr << " flags 0x" << m.flags
	    << std::dec << " len " << m.len << " bytes " << m.bytes.size() << "}";
}

namespace {

// A write message's bytes are copied as they are sent. A read message keeps only its address,
// flags and length, since its buffer is filled only after the call.
std::vector<sent_msg> capture(const i2c_rdwr_ioctl_data &request)
{
	std::vector<sent_msg> msgs;
	for (unsigned int i = 0; i < request.nmsgs; i++) {
		const i2c_msg &m = request.msgs[i];
		sent_msg s{m.addr, m.flags, m.len, {}};
		if (!(m.flags & I2C_M_RD))
			s.bytes.assign(m.buf, m.buf + m.len);
		msgs.push_back(s);
	}
	return msgs;
}

// A data write is a write message of more than one byte: the word address and data after it. A
// one-byte write only sets the address before a read.
bool writes_data(const i2c_rdwr_ioctl_data &request)
{
	for (unsigned int i = 0; i < request.nmsgs; i++)
		if (!(request.msgs[i].flags & I2C_M_RD) && request.msgs[i].len > 1)
			return true;
	return false;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
	va_list ap;
	va_start(ap, request);
	auto *data = va_arg(ap, i2c_rdwr_ioctl_data *);
	va_end(ap);
	// errno is set to EBUSY either way, but a caller reads it only when the result is -1.
	if (request == I2C_SLAVE && fd == bus_fd) {
		errno = EBUSY;
		return kernel.address_held ? -1 : 0;
	}
	if (request != I2C_RDWR) {
		errno = ENOTTY;
		return -1;
	}
	// Recorded before the descriptor is checked, so a request on a wrong fd still shows in
	// kernel.requests.
	kernel.requests.push_back(capture(*data));
	if (fd != bus_fd) {
		errno = EBADF;
		return -1;
	}
	if (kernel.busy_left > 0) {
		kernel.busy_left--;
		errno = ENXIO;
		return -1;
	}
	if (kernel.refuse_writes && writes_data(*data)) {
		errno = EIO;
		return -1;
	}
	const int result = sim_rdwr(kernel.rom, *data);
	// After each successful data write, the next busy_after_write requests fail with ENXIO, as a
	// chip in its write cycle answers nothing.
	if (result >= 0 && writes_data(*data))
		kernel.busy_left = kernel.busy_after_write;
	const i2c_msg &last = data->msgs[data->nmsgs - 1];
	// Counts down once for each successful request that ends in a read; the one that reaches zero
	// gets the low bit of its last byte flipped. With glitch_read 2, the first read comes back
	// whole and the second altered.
	if (result >= 0 && (last.flags & I2C_M_RD) && last.len > 0 && kernel.glitch_read > 0 &&
	    --kernel.glitch_read == 0)
		last.buf[last.len - 1] ^= 0x01;
	return result;
}

extern "C" unsigned int sleep(unsigned int seconds)
{
	// Adds up the seconds asked for and returns at once, so a test checks the pauses without
	// waiting for them.
	kernel.slept += seconds;
	return 0;
}
