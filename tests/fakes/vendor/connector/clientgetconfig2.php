<?xml version="1.0" encoding="UTF-8"?>
<!-- Test server configuration of the fake vendor host. The Sylvane servers
     sit on lab addresses; every console prefix is a locally administered
     test value that no real maker uses (table in ../README.md). -->
<config>
  <version module="zuv" current="7.4.33" min="7.4.0"/>
  <version module="webui" current="1.2"/>
  <syl ip="198.18.10.1" id="1" name="Test Sylvane One" load="7"/>
  <syl ip="198.18.10.2" id="2" name="Test Sylvane Two" load="3"/>
  <console manufacturer="Microsoft" id="Xbox"><mac>0A5A01</mac></console>
  <console manufacturer="Microsoft" id="Xbox 360"><mac>0A5A02</mac></console>
  <console manufacturer="Microsoft" id="Xbox One"><mac>0A5A03</mac></console>
  <console manufacturer="Sony" id="PSP"><mac>125A04</mac></console>
  <console manufacturer="Sony" id="PS Vita"><mac>125A05</mac></console>
  <console manufacturer="Sony" id="Playstation 2"><mac>125A06</mac></console>
  <console manufacturer="Sony" id="Playstation 3"><mac>125A07</mac></console>
  <console manufacturer="Sony" id="Playstation 4"><mac>125A08</mac></console>
  <console manufacturer="Nintendo" id="Gamecube"><mac>1A5A09</mac></console>
  <console manufacturer="Nintendo" id="Switch"><mac>1A5A0A</mac></console>
  <console manufacturer="Nintendo" id="Wii"><mac>1A5A0B</mac></console>
  <console manufacturer="Nintendo" id="Wii U"><mac>1A5A0C</mac></console>
</config>
