*************************************************
*                                               *
*      This file is generated automatically     *
*                                               *
*           PLEASE, DO NOT MODIFY IT            *
*                                               *
*************************************************
Version = 2.0.297
Type = 2
Num Of Sessions = 2
Num Of Tracks = 3
UPC = 0724384960321
Total Sectors = 60
CDText = 009Night TrainsThe Sleepers
TOC Data Length = 101
TOC First Sess = 1
TOC Last Sess = 2
TOC Descr 00 = 01 10 00 A0 00 00 00 00 01 20 00
TOC Descr 01 = 01 10 00 A1 00 00 00 00 02 00 00
TOC Descr 02 = 01 10 00 A2 00 00 00 00 00 02 50
TOC Descr 03 = 01 10 00 01 00 00 00 00 00 02 00
TOC Descr 04 = 01 10 00 02 00 00 00 00 00 02 30
TOC Descr 05 = 02 14 00 A0 00 00 00 00 03 20 00
TOC Descr 06 = 02 14 00 A1 00 00 00 00 03 00 00
TOC Descr 07 = 02 14 00 A2 00 00 00 00 02 40 35
TOC Descr 08 = 02 14 00 03 00 00 00 00 02 34 35
Session 01 1st Track = 0
Session 01 Num of Tracks = 2
Session 01 Flags = 0x00001102
Session 02 1st Track = 2
Session 02 Num of Tracks = 1
Session 02 Flags = 0x00002201
Track 01 Start = 0
Track 01 Len = 30
Track 01 Flags = 0x00002000
Track 01 Pregap = 150
Track 01 ISRC = GBAYE0400001
Track 01 Blocking = 2352
Track 01 CDText = 009PlatformThe Sleepers
Track 02 Start = 30
Track 02 Len = 20
Track 02 Flags = 0x00022000
Track 02 Pregap = 0
Track 02 Blocking = 2352
Track 02 CDText = 009Last CallThe Sleepers
Track 03 Start = 11430
Track 03 Len = 10
Track 03 Flags = 0x00008000
Track 03 Pregap = 150
Track 03 Blocking = 2336
CheckKey = 122038
