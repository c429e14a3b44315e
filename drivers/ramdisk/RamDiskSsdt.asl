// The SSDT MemDiskDriver installs with its first published disk: the NVDIMM root device under
// which an operating system looks for the NFIT's ranges.
DefinitionBlock ("RamDiskSsdt.aml", "SSDT", 2, "ZANTO ", "RamDisk ", 0x1000)
{
    Scope (\_SB)
    {
        Device (NVDR)
        {
            Name (_HID, "ACPI0012")
            Method (_STA, 0, NotSerialized)
            {
                Return (0x0F)
            }
        }
    }
}
