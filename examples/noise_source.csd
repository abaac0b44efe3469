<CsoundSynthesizer>
; Three colours of noise and a random voltage.
;   knob 1     level of outputs 1 to 3: silent (0) to 5 V peak (1)
;   knob 2     rate of the random voltage on output 4: 0.1 Hz (0) to 100 Hz (1)
;   switch 1   hold to make output 4 glide from one value to the next instead of stepping
;   output 1   white noise: every frequency as loud as any other
;   output 2   pink noise: each octave as loud as any other (3 dB quieter per octave)
;   output 3   brown noise: 6 dB quieter per octave, a rumble
;   output 4   a random voltage, -5 V to 5 V, a new value at the knob 2 rate
;   light 1    the random voltage: green above 0 V, red below
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Level", "k1.name"
chnset "V", "k1.unit"
chn_k "k1", 1, 2, 2.5, 0, 5
chnset "Rate", "k2.name"
chnset "Hz", "k2.unit"
chn_k "k2", 1, 3, 3.2, 0.1, 100
chnset "Glide", "s1.name"
chnset "White", "out1.name"
chnset "Pink", "out2.name"
chnset "Brown", "out3.name"
chnset "Random", "out4.name"

instr 1
  ; What the display shows while the script runs.
  prints "Noise: out 1 white, 2 pink, 3 brown at knob 1 level; out 4 random steps at knob 2 rate\n"
  klevel = portk(chnget:k("k1"), 0.01)
  krate  chnget "k2"
  kglide chnget "s1"

  ; Evenly spread between -1 and 1, so that it peaks at the level.
  awhite random -1, 1
  ; Pink and brown noise have rare high peaks: brought up so that they come near the level,
  ; and held within it.
  apink  = limit(pinker() * 1.25, -1, 1)
  ; Brown noise is white noise through a gentle low-pass.
  abrown tone awhite, 40
  abrown = limit(abrown * 8, -1, 1)
  chnset awhite * a(klevel), "out1"
  chnset apink * a(klevel), "out2"
  chnset abrown * a(klevel), "out3"

  kstep  randh 5, krate
  kslope randi 5, krate
  krandom = (kglide > 0.5 ? kslope : kstep)
  chnset krandom, "out4"
  chnset limit(krandom / 5, 0, 1), "l1g"
  chnset limit(-krandom / 5, 0, 1), "l1r"
  chnset kglide, "sl1b"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
