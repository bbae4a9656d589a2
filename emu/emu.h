// Our user-space stand-in for the kernel, the I/O manager and the USB driver
// stack that the driver core calls, run by one deterministic scheduler.
//
//   nt_types.h   basic types, NTSTATUS codes, UNICODE_STRING, LIST_ENTRY, Rtl*
//   ke.h         IRQL, spin locks, events and KeWaitForSingleObject, DPCs,
//                timers, ExQueueWorkItem, pool (ExAllocatePoolWithTag),
//                interlocked operations, time, DbgPrint
//   io.h         IRP / IO_STACK_LOCATION / DEVICE_OBJECT / DRIVER_OBJECT,
//                IoAllocateIrp, IoCallDriver, IoCompleteRequest, completion
//                routines, IoCancelIrp, IoBuildDeviceIoControlRequest,
//                IoCreateDevice, symbolic links, I/O work items
//   usb.h        descriptors, URBs, USBD status codes (USBD_HALTED), the
//                internal USB I/O controls, UsbBuild* and the USBD_Parse* /
//                USBD_CreateConfigurationRequestEx helpers
//   emu_world.h  EmuWorld (one per test): EmuScheduler with virtual time
//                over 1 to 4 virtual CPUs, EmuPool, the seed and
//                EmuFaultOptions, violations, fatal stops
//   emu_processors.h, emu_fiber.h  the virtual CPUs (internal): fibers, the
//                threads that wait or spin, the loop that interleaves them
//   usb_stack.h  EmuUsbStack, the physical device object, and the
//                EmuUsbFunction interface a device model implements
//                (sim/usb/modem_usb_function.h is the modem's)
//   emu_gtest.h  GoogleTest fixture EmuTest and ExpectEmuClean (tests only)
//   ndis_*.h     NDIS calls of the miniport, built on the pieces above;
//                ndis_host.h is the NDIS library's side: it loads the
//                miniport, issues its requests and checks NDIS's rules
//   io_manager.h the I/O manager's outer side: loading a driver, opening a
//                device by its link, I/O controls and PnP requests
//
// A test makes an EmuWorld(seed[, faults[, cpus]]), an EmuUsbStack with a
// function plugged in, hands LowerDevice() to the driver, drives time with
// RunUntilIdle / AdvanceBy / RunSteps, and finally checks EndOfTestReport()
// is empty. Without a CPU count the world has QBX_EMU_CPUS CPUs (2 when it
// is not set); a failure names "reproduce with seed=N cpus=M".
#pragma once

#include "emu/emu_world.h"
#include "emu/io.h"
#include "emu/ke.h"
#include "emu/nt_types.h"
#include "emu/usb.h"
#include "emu/usb_stack.h"
