// The packet driver stand-ins in the vector table.
//
// Vector 0x60 holds the host network's packet driver: its entry carries "PKT DRVR" at offset 3;
// its information function (AH = 1) answers with carry clear, class 1 (Ethernet) in CH and the
// driver name "OZNIHOST" at DS:SI (farData); other functions set carry with DH = 11 (bad command).
//
// When a host point-to-point interface (ppp*) is up, the next free vector of the PPP search
// (0x61 onwards) holds a "PPPD220F" stand-in: the same information function with that name, and
// function 0x80, which returns at DS:SI (farData) a 38-byte block whose far routines at 18, 22,
// 30 and 34 report the link's own address, the peer's address and the host's first two name
// servers in DX:AX (AX the first two octets).
#pragma once
#include <cstdint>

constexpr uint8_t PACKET_DRIVER_VECTOR = 0x60;

void InstallPacketDriverStandIns();
