<CsoundSynthesizer>
; A bit crusher: fewer levels (bits) and a lower sample rate, for grit and aliasing.
;   input 1    the sound, ±5 V (louder parts are clipped to ±5 V)
;   knob 1     bits: 1 (0, two levels) to 16 (1); each bit doubles the levels across ±5 V
;   knob 2     rate: each sample held for 1 (0) to 64 (1) frames, 8 in the middle
;   knob 3     mix: dry only (0) to crushed only (1)
;   output 1   the mix          output 2   the crushed sound alone
;   light 1    the bits: red at 1, green at 16
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "In", "in1.name"
chnset "Bits", "k1.name"
chnset "bits", "k1.unit"
chn_k "k1", 1, 1, 8, 1, 16
chnset "Sample hold", "k2.name"
chnset "frames", "k2.unit"
chn_k "k2", 1, 3, 8, 1, 64
chnset "Mix", "k3.name"
chnset "Mix", "out1.name"
chnset "Crushed", "out2.name"

instr 1
  ; What the display shows while the script runs.
  prints "Bit crusher: in 1; knob 1 bits (1-16), knob 2 sample hold (1-64 frames), knob 3 mix\n"
  ain    chnget "in1"
  kbits  = round(chnget:k("k1"))
  khold  = round(chnget:k("k2"))
  kmix   chnget "k3"
  ; The size of one level: 2 ^ bits of them span -5 V to 5 V, and each value is taken to the
  ; middle of its level.
  kstep  = 10 / 2 ^ kbits
  aclip  = limit(ain, -5, 5 - kstep / 2)
  acrush = (floor(aclip / kstep) + 0.5) * kstep
  ; fold repeats each sample khold times: the rate falls to sr / khold.
  acrush fold acrush, khold
  chnset ain * a(1 - kmix) + acrush * a(kmix), "out1"
  chnset acrush, "out2"
  chnset 1 - (kbits - 1) / 15, "l1r"
  chnset (kbits - 1) / 15, "l1g"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
