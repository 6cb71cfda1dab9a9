// A modal question with two buttons, on the native <dialog> element (focus
// is trapped in it and Escape answers "no").
import {h} from './dom.js';

export function confirmAction(question, yesText) {
  return new Promise((resolve) => {
    const yes = h('button', {type: 'submit', value: 'yes', class: 'danger'}, yesText);
    const no = h('button', {type: 'submit', value: 'no', class: 'secondary'}, 'Keep them');
    const dialog = h('dialog', {class: 'confirm', 'aria-labelledby': 'confirm-question'},
      h('form', {method: 'dialog'},
        h('p', {id: 'confirm-question'}, question),
        h('div', {class: 'actions'}, no, yes)));
    dialog.addEventListener('close', () => {
      resolve(dialog.returnValue === 'yes');
      dialog.remove();
    });
    document.body.append(dialog);
    dialog.showModal();
    no.focus();
  });
}
