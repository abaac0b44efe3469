<CsoundSynthesizer>
; An attack-decay envelope that switch 1 (or a gate on input 1) fires, with a tone through it.
;   switch 1   press to fire the envelope; pressing again restarts it from where it is
;   input 1    a rising edge above 1 V fires it too
;   knob 1     attack: 1 ms to 2 s
;   knob 2     decay: 10 ms to 5 s
;   knob 3     pitch of the tone: 55 Hz to 880 Hz
;   output 1   the envelope, 0 to 10 V
;   output 2   two voices shaped by the envelope, a saw and a sine an octave below, 5 V peak
;   output 3   a 10 V trigger each time the envelope fires
;   light 1 and switch light 1 glow with the envelope
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Trigger", "in1.name"
chnset "Attack", "k1.name"
chnset "s", "k1.unit"
chn_k "k1", 1, 3, 0.045, 0.001, 2
chnset "Decay", "k2.name"
chnset "s", "k2.unit"
chn_k "k2", 1, 3, 0.22, 0.01, 5
chnset "Pitch", "k3.name"
chnset "Hz", "k3.unit"
chn_k "k3", 1, 3, 220, 55, 880
chnset "Fire", "s1.name"
chnset "Envelope", "out1.name"
chnset "Tone", "out2.name"
chnset "Trigger", "out3.name"

instr 1
  ; What the display shows while the script runs.
  prints "Envelope: press switch 1 or send a gate to input 1. Knob 1 attack, knob 2 decay, knob 3 pitch\n"
  kpress  chnget "s1"
  kgate   chnget "in1"
  kattack chnget "k1"
  kdecay  chnget "k2"
  kpitch  chnget "k3"

  kfire = trigger(kpress, 0.5, 0) + trigger(kgate, 1, 0)

  ; The envelope climbs for the attack time, then falls for the decay time.
  kenv   init 0
  kstage init 0          ; 0 resting, 1 attack, 2 decay
  if kfire > 0 then
    kstage = 1
  endif
  if kstage == 1 then
    kenv += 1 / (kattack * kr)
    if kenv >= 1 then
      kenv = 1
      kstage = 2
    endif
  elseif kstage == 2 then
    kenv -= 1 / (kdecay * kr)
    if kenv <= 0 then
      kenv = 0
      kstage = 0
    endif
  endif

  aenv interp kenv
  chnset aenv * 10, "out1"
  ; Two voices on output 2: chnmix adds each to what the period holds already. At 4 V each
  ; they peak together at about 5 V.
  chnmix vco2(4, kpitch) * aenv, "out2"
  chnmix poscil(4, kpitch / 2) * aenv, "out2"
  chnset (kfire > 0 ? 10 : 0), "out3"
  chnset kenv, "l1g"
  chnset kenv, "sl1r"
  chnset kenv * 0.5, "sl1g"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
